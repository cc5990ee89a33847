#include "frame.h"

#include "aes_cipher.h"
#include "byte_reader.h"
#include "byte_writer.h"
#include "errors.h"
#include "format.h"

#include <QtEndian>

#include <zlib.h>

namespace tarvex::vellum {

QString keyToString(const Key &key)
{
    if (const auto *number = std::get_if<uint32_t>(&key))
        return QString::number(*number);
    return std::get<QString>(key);
}

uint32_t frameChecksum(const char *frame, qsizetype lengthWithoutChecksum, uint32_t seed)
{
    // zlib's crc32 takes a size of uInt; frames are far below 4 GiB but feed it in slices anyway.
    uLong crc = seed;
    const auto *bytes = reinterpret_cast<const Bytef *>(frame);
    qsizetype left = lengthWithoutChecksum;
    while (left > 0) {
        const auto slice = static_cast<uInt>(std::min<qsizetype>(left, 1 << 30));
        crc = crc32(crc, bytes, slice);
        bytes += slice;
        left -= slice;
    }
    return static_cast<uint32_t>(crc);
}

uint32_t frameLength(const char *frame)
{
    return qFromLittleEndian<uint32_t>(frame);
}

void appendFrame(QByteArray &out, const Key &key, const Value *value, AesCipher *cipher,
                 const TypeRegistry &registry)
{
    const qsizetype start = out.size();
    ByteWriter header(registry);
    header.writeUint32(0); // length, patched below
    if (const auto *number = std::get_if<uint32_t>(&key)) {
        header.writeByte(format::kIntegerKey);
        header.writeUint32(*number);
    } else {
        const QByteArray utf8 = std::get<QString>(key).toUtf8();
        if (utf8.size() > format::kMaxTextKeyBytes)
            throw FormatError(QStringLiteral("Keys may be at most 255 bytes long."));
        header.writeByte(format::kTextKey);
        header.writeByte(static_cast<uint8_t>(utf8.size()));
        header.writeBytes(utf8.constData(), utf8.size());
    }
    out.append(header.buffer());
    if (value) {
        ByteWriter body(registry);
        body.writeValue(*value);
        if (cipher)
            cipher->encrypt(body.buffer().constData(), body.buffer().size(), out);
        else
            out.append(body.buffer());
    }
    const qsizetype length = out.size() - start + format::kChecksumSize;
    qToLittleEndian(static_cast<uint32_t>(length), out.data() + start);
    const uint32_t seed = cipher ? cipher->keyChecksum() : 0;
    char crc[4];
    qToLittleEndian(frameChecksum(out.constData() + start, length - 4, seed), crc);
    out.append(crc, 4);
}

DecodedFrame decodeFrame(const char *frame, qsizetype length, AesCipher *cipher,
                         const TypeRegistry &registry, QByteArray &scratch, qsizetype textLimit)
{
    ByteReader reader(frame + format::kLengthSize,
                      length - format::kLengthSize - format::kChecksumSize, registry);
    DecodedFrame decoded;
    const uint8_t kind = reader.readByte();
    if (kind == format::kIntegerKey) {
        decoded.key = reader.readUint32();
    } else if (kind == format::kTextKey) {
        const uint8_t size = reader.readByte();
        decoded.key = QString::fromUtf8(reader.readBytes(size));
    } else {
        throw FormatError(QStringLiteral("Unsupported key type. Frame might be corrupted."));
    }
    const qsizetype valueSize = reader.remaining();
    if (valueSize == 0)
        return decoded; // deletion frame
    const char *valueBytes = frame + length - format::kChecksumSize - valueSize;
    if (cipher) {
        cipher->decrypt(valueBytes, valueSize, scratch);
        ByteReader plain(scratch.constData(), scratch.size(), registry);
        plain.setTextLimit(textLimit);
        decoded.value = plain.readValue();
    } else {
        ByteReader plain(valueBytes, valueSize, registry);
        plain.setTextLimit(textLimit);
        decoded.value = plain.readValue();
    }
    return decoded;
}

} // namespace tarvex::vellum
