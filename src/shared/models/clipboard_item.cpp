#include "clipboard_item.h"

#include "record_fields.h"

namespace tarvex {

using vellum::Value;

QString clipboardContentTypeName(ClipboardContentType type)
{
    switch (type) {
    case ClipboardContentType::url:
        return QStringLiteral("url");
    case ClipboardContentType::image:
        return QStringLiteral("image");
    case ClipboardContentType::text:
        break;
    }
    return QStringLiteral("text");
}

ClipboardContentType clipboardContentTypeFromName(const QString &name)
{
    if (name == QLatin1String("url"))
        return ClipboardContentType::url;
    if (name == QLatin1String("image"))
        return ClipboardContentType::image;
    return ClipboardContentType::text;
}

namespace {
Value optionalValue(const std::optional<QString> &text)
{
    return text ? Value::text(*text) : Value();
}
} // namespace

void ClipboardItemAdapter::writeRecord(vellum::ByteWriter &writer, const ClipboardItem &item) const
{
    writer.writeByte(6);
    recordfields::writeField(writer, 0, Value::text(item.id));
    recordfields::writeField(writer, 1, Value::text(item.contentType));
    writer.writeByte(2);
    writer.writeUtf8(item.content);
    recordfields::writeField(writer, 3, optionalValue(item.mimeType));
    recordfields::writeField(writer, 4, optionalValue(item.sourceDevice));
    recordfields::writeField(writer, 5, Value::dateTime(item.createdAt));
}

ClipboardItem ClipboardItemAdapter::readRecord(vellum::ByteReader &reader) const
{
    const recordfields::Fields fields = recordfields::read(reader);
    using namespace recordfields;
    ClipboardItem item;
    item.id = requiredText(fields, 0, "ClipboardItem", "id");
    item.contentType = requiredText(fields, 1, "ClipboardItem", "contentType");
    item.content = requiredUtf8(fields, 2, "ClipboardItem", "content");
    item.mimeType = optionalText(fields, 3, "ClipboardItem", "mimeType");
    item.sourceDevice = optionalText(fields, 4, "ClipboardItem", "sourceDevice");
    item.createdAt = requiredDateTime(fields, 5, "ClipboardItem", "createdAt");
    return item;
}

} // namespace tarvex
