#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <vector>

// Standard Base64 (RFC 4648, "=" padded): encoding on OpenSSL's block coder, strict decoding in
// one pass of our own. Qt's own decoder is too slow for the 1 MiB file chunks that travel as
// Base64 text.
namespace tarvex::base64
{

QByteArray encode(QByteArrayView bytes);
// Appends the encoding of bytes to out. bytes must not point into out.
void encodeAppend(QByteArrayView bytes, QByteArray &out);

// Accepts only the standard alphabet, a length that is a multiple of 4 and at most two "=" at
// the very end; no whitespace. Anything else gives nothing.
std::optional<QByteArray> decodeStrict(QByteArrayView text);
// As decodeStrict, replacing out's contents but keeping its capacity. On failure out is empty.
// text must not point into out.
bool decodeStrictInto(QByteArrayView text, QByteArray &out);
bool decodeStrictInto(QByteArrayView text, std::vector<std::uint8_t> &out);

// The URL and file name alphabet ("-" and "_"), still "=" padded.
QByteArray encodeUrlSafe(QByteArrayView bytes);

} // namespace tarvex::base64
