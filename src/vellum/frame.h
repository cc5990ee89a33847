#pragma once

#include "value.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace tarvex::vellum {

class AesCipher;
class TypeRegistry;

// A box key: an unsigned 32-bit integer or a text of at most 255 UTF-8 bytes. The variant's
// order is the box's key order: integers first, ascending, then texts by UTF-16 code units.
using Key = std::variant<uint32_t, QString>;

QString keyToString(const Key &key);

// Appends one frame for key to out: a value frame, or a deletion frame when value is null.
// Throws FormatError for a key that is too long or a record without an adapter.
void appendFrame(QByteArray &out, const Key &key, const Value *value, AesCipher *cipher,
                 const TypeRegistry &registry);

// The CRC-32 a frame of the given bytes must end with, seeded as the box requires.
uint32_t frameChecksum(const char *frame, qsizetype lengthWithoutChecksum, uint32_t seed);

// Reads the length field at the start of a frame.
uint32_t frameLength(const char *frame);

struct DecodedFrame
{
    Key key;
    std::optional<Value> value; // empty for a deletion frame
};

// Decodes a frame whose length and checksum were already verified. scratch is reused for the
// decrypted bytes. With a textLimit of 0 or more, texts inside the value are cut to at most that
// many bytes (see ByteReader::setTextLimit). Throws FormatError when the key kind, padding or
// value is bad.
DecodedFrame decodeFrame(const char *frame, qsizetype length, AesCipher *cipher,
                         const TypeRegistry &registry, QByteArray &scratch,
                         qsizetype textLimit = -1);

} // namespace tarvex::vellum
