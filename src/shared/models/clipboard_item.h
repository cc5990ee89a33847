#pragma once

#include "vellum/type_registry.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace tarvex {

enum class ClipboardContentType { text, url, image };

// "text", "url" or "image"; an unrecognised name counts as text.
QString clipboardContentTypeName(ClipboardContentType type);
ClipboardContentType clipboardContentTypeFromName(const QString &name);

// One clipboard history entry, stored in the box "clipboard_history" under its id.
struct ClipboardItem
{
    QString id;
    QString contentType; // the name of a ClipboardContentType, as stored
    // The text or URL, or the Base64 text of the PNG bytes, as UTF-8: kept as bytes so a
    // history of large images is held once in memory.
    QByteArray content;
    std::optional<QString> mimeType;
    std::optional<QString> sourceDevice; // the peer's name; empty for this device's own changes
    QDateTime createdAt;                 // local time

    ClipboardContentType type() const { return clipboardContentTypeFromName(contentType); }
    QString contentText() const { return QString::fromUtf8(content); }
    bool operator==(const ClipboardItem &) const = default;
};

// Codec of ClipboardItem records: type id 1 (tag 33), six indexed fields.
class ClipboardItemAdapter : public vellum::TypedAdapter<ClipboardItem>
{
public:
    static constexpr int kTypeId = 1;
    int typeId() const override { return kTypeId; }

protected:
    void writeRecord(vellum::ByteWriter &writer, const ClipboardItem &item) const override;
    ClipboardItem readRecord(vellum::ByteReader &reader) const override;
};

} // namespace tarvex
