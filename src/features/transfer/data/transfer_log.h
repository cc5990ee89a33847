#pragma once

// Shared by the parts of the file transfers: their log category and the texts of their errors.

#include <QLoggingCategory>
#include <QString>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcTransfer)

namespace tarvex::transfer {

inline QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

inline void logFailure(const char *sentence, const QString &error)
{
    qCWarning(lcTransfer).noquote() << QString::fromUtf8(sentence) + error;
}

} // namespace tarvex::transfer
