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

    // While set, texts are checked for length but read as empty: for validating large values
    // without copying them out.
    void setSkipText(bool skip) { m_skipText = skip; }

private:
    void require(qsizetype count) const;

    const char *m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
    bool m_skipText = false;
    const TypeRegistry &m_registry;
};

} // namespace tarvex::vellum
