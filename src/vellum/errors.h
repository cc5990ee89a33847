#pragma once

#include <QString>

#include <stdexcept>

namespace tarvex::vellum {

// Raised inside the box store while decoding bytes; Box turns it into a failed Status, so it
// never leaves this module. Record adapters throw it for their type errors.
class FormatError : public std::runtime_error
{
public:
    explicit FormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

inline const QString kNotEnoughBytes = QStringLiteral("Not enough bytes available.");

inline QString unknownTypeIdMessage(int tag)
{
    return QStringLiteral("Cannot read, unknown typeId: %1. Did you forget to register an adapter?")
        .arg(tag);
}

} // namespace tarvex::vellum
