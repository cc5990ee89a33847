#include "record_fields.h"

namespace tarvex::recordfields {

using vellum::FormatError;
using vellum::Value;

Fields read(vellum::ByteReader &reader)
{
    Fields fields;
    const int count = reader.readByte();
    for (int i = 0; i < count; ++i) {
        const int index = reader.readByte();
        fields[index] = reader.readValue();
    }
    return fields;
}

namespace {

const Value &field(const Fields &fields, int index)
{
    static const Value null;
    const auto it = fields.find(index);
    return it == fields.end() ? null : it->second;
}

[[noreturn]] void typeError(const char *record, const char *name, const char *expected)
{
    throw FormatError(QStringLiteral("%1.%2: expected %3, found another kind of value.")
                          .arg(QLatin1String(record), QLatin1String(name), QLatin1String(expected)));
}

} // namespace

QByteArray requiredUtf8(const Fields &fields, int index, const char *record, const char *name)
{
    const QByteArray *utf8 = field(fields, index).asUtf8();
    if (!utf8)
        typeError(record, name, "text");
    return *utf8;
}

QString requiredText(const Fields &fields, int index, const char *record, const char *name)
{
    return QString::fromUtf8(requiredUtf8(fields, index, record, name));
}

int64_t requiredInteger(const Fields &fields, int index, const char *record, const char *name)
{
    const int64_t *number = field(fields, index).asInteger();
    if (!number)
        typeError(record, name, "integer");
    return *number;
}

QDateTime requiredDateTime(const Fields &fields, int index, const char *record, const char *name)
{
    const vellum::DateTime *time = field(fields, index).asDateTime();
    if (!time)
        typeError(record, name, "date-time");
    return time->toQDateTime();
}

std::optional<QString> optionalText(const Fields &fields, int index, const char *record,
                                    const char *name)
{
    const Value &value = field(fields, index);
    if (value.isNull())
        return std::nullopt;
    if (!value.asUtf8())
        typeError(record, name, "text or null");
    return value.toString();
}

void writeField(vellum::ByteWriter &writer, int index, const Value &value)
{
    writer.writeByte(static_cast<uint8_t>(index));
    writer.writeValue(value);
}

} // namespace tarvex::recordfields
