// Byte-level encoding shared by ByteWriter and ByteReader.
#include "byte_reader.h"
#include "byte_writer.h"
#include "errors.h"
#include "format.h"
#include "type_registry.h"

#include <QtEndian>

#include <bit>
#include <cmath>
#include <cstring>

namespace tarvex::vellum {

void ByteWriter::writeUint32(uint32_t v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    m_buffer.append(bytes, 4);
}

void ByteWriter::writeDouble(double v)
{
    char bytes[8];
    qToLittleEndian(std::bit_cast<uint64_t>(v), bytes);
    m_buffer.append(bytes, 8);
}

void ByteWriter::writeUtf8(const QByteArray &utf8)
{
    writeByte(format::kTagText);
    writeUint32(static_cast<uint32_t>(utf8.size()));
    m_buffer.append(utf8);
}

void ByteWriter::writeValue(const Value &value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        writeByte(format::kTagNull);
        return;
    case Value::Kind::Integer:
        writeByte(format::kTagInteger);
        writeDouble(static_cast<double>(*value.asInteger()));
        return;
    case Value::Kind::Real:
        writeByte(format::kTagReal);
        writeDouble(*value.asReal());
        return;
    case Value::Kind::Boolean:
        writeByte(format::kTagBoolean);
        writeByte(*value.asBoolean() ? 1 : 0);
        return;
    case Value::Kind::Text:
        writeUtf8(*value.asUtf8());
        return;
    case Value::Kind::DateTime:
        writeByte(format::kTagDateTime);
        writeDouble(static_cast<double>(value.asDateTime()->msSinceEpoch));
        writeByte(value.asDateTime()->isUtc ? 1 : 0);
        return;
    case Value::Kind::Record: {
        const std::any &data = *value.asRecord();
        const TypeAdapter *adapter = m_registry.adapterForType(data.type());
        if (!adapter)
            throw FormatError(QStringLiteral("Cannot write, unknown type: %1. Did you forget to "
                                             "register an adapter?")
                                  .arg(QString::fromLatin1(data.type().name())));
        writeByte(static_cast<uint8_t>(format::kFirstRecordTag + adapter->typeId()));
        adapter->write(*this, data);
        return;
    }
    }
}

void ByteReader::require(qsizetype count) const
{
    if (count < 0 || m_size - m_pos < count)
        throw FormatError(kNotEnoughBytes);
}

uint8_t ByteReader::readByte()
{
    require(1);
    return static_cast<uint8_t>(m_data[m_pos++]);
}

uint32_t ByteReader::readUint32()
{
    require(4);
    const auto v = qFromLittleEndian<uint32_t>(m_data + m_pos);
    m_pos += 4;
    return v;
}

double ByteReader::readDouble()
{
    require(8);
    const auto bits = qFromLittleEndian<uint64_t>(m_data + m_pos);
    m_pos += 8;
    return std::bit_cast<double>(bits);
}

QByteArray ByteReader::readBytes(qsizetype count)
{
    require(count);
    QByteArray bytes(m_data + m_pos, count);
    m_pos += count;
    return bytes;
}

namespace {

// Integers and times travel as doubles; one that no 64-bit integer can hold (or NaN) is damage,
// not a value to convert.
int64_t wholeNumber(double number)
{
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        throw FormatError(QStringLiteral("Number out of range."));
    return static_cast<int64_t>(number);
}

} // namespace

Value ByteReader::readValue()
{
    const uint8_t tag = readByte();
    switch (tag) {
    case format::kTagNull:
        return Value();
    case format::kTagInteger:
        return Value::integer(wholeNumber(readDouble()));
    case format::kTagReal:
        return Value::real(readDouble());
    case format::kTagBoolean:
        return Value::boolean(readByte() == 1);
    case format::kTagText: {
        const uint32_t size = readUint32();
        if (m_textLimit < 0 || size <= m_textLimit)
            return Value::utf8(readBytes(size));
        require(size);
        qsizetype kept = m_textLimit;
        // Back to the start of the character the limit falls in (continuation bytes: 10xxxxxx).
        while (kept > 0 && (uint8_t(m_data[m_pos + kept]) & 0xC0) == 0x80)
            --kept;
        QByteArray head(m_data + m_pos, kept);
        m_pos += size;
        return Value::utf8(std::move(head));
    }
    case format::kTagDateTime: {
        // Sub-millisecond parts are dropped, rounding towards negative infinity.
        const int64_t ms = wholeNumber(std::floor(readDouble()));
        return Value::dateTime(DateTime{ms, readByte() == 1});
    }
    default:
        break;
    }
    const TypeAdapter *adapter =
        tag >= format::kFirstRecordTag ? m_registry.adapterForId(tag - format::kFirstRecordTag)
                                       : nullptr;
    if (!adapter)
        throw FormatError(unknownTypeIdMessage(tag));
    return Value::fromAny(adapter->read(*this));
}

} // namespace tarvex::vellum
