#pragma once

#include "value.h"

#include <cstdint>

namespace tarvex::vellum {

class TypeRegistry;

// Reads little-endian primitives and tagged values from bytes it does not own; the bytes must
// outlive the reader. Every read past the end throws FormatError("Not enough bytes available.").
class ByteReader
{
public:
    ByteReader(const char *data, qsizetype size, const TypeRegistry &registry)
        : m_data(data), m_size(size), m_registry(registry)
    {
    }

    qsizetype remaining() const { return m_size - m_pos; }
    uint8_t readByte();
    uint32_t readUint32();
    double readDouble();
    QByteArray readBytes(qsizetype count);

    // A tagged value: one of the store's kinds or a record of a registered adapter.
    Value readValue();

    // From now on a text longer than limit bytes is read as its first limit bytes, cut back to
    // a whole UTF-8 character; the rest is only checked for length. For validating and listing
    // large values without copying them out. A negative limit (the default) reads texts whole.
    void setTextLimit(qsizetype limit) { m_textLimit = limit; }

private:
    void require(qsizetype count) const;

    const char *m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
    qsizetype m_textLimit = -1;
    const TypeRegistry &m_registry;
};

} // namespace tarvex::vellum
