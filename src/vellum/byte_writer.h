#pragma once

#include "value.h"

#include <QByteArray>

#include <cstdint>

namespace tarvex::vellum {

class TypeRegistry;

// Appends little-endian primitives and tagged values to a growing buffer.
class ByteWriter
{
public:
    explicit ByteWriter(const TypeRegistry &registry) : m_registry(registry) {}

    void writeByte(uint8_t v) { m_buffer.append(static_cast<char>(v)); }
    void writeUint32(uint32_t v);
    void writeDouble(double v);
    void writeBytes(const char *data, qsizetype size) { m_buffer.append(data, size); }

    // A tagged value; throws FormatError for a record with no registered adapter.
    void writeValue(const Value &value);
    // Shorthands for record adapters writing their fields.
    void writeText(const QString &text) { writeValue(Value::text(text)); }
    void writeUtf8(const QByteArray &utf8);

    const QByteArray &buffer() const { return m_buffer; }
    QByteArray &buffer() { return m_buffer; }
    QByteArray take() { return std::move(m_buffer); }

private:
    const TypeRegistry &m_registry;
    QByteArray m_buffer;
};

} // namespace tarvex::vellum
