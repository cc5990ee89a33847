#include "base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarvex::base64
{

namespace
{

// The block coders count in int, so larger inputs go through in slices of whole groups.
constexpr qsizetype kEncodeSlice = qsizetype(3) << 26;
constexpr qsizetype kDecodeSlice = qsizetype(4) << 26;

constexpr std::array<uint8_t, 256> makeInvalidTable()
{
    std::array<uint8_t, 256> invalid{};
    invalid.fill(1);
    for (int c = 'A'; c <= 'Z'; ++c)
        invalid[c] = 0;
    for (int c = 'a'; c <= 'z'; ++c)
        invalid[c] = 0;
    for (int c = '0'; c <= '9'; ++c)
        invalid[c] = 0;
    invalid['+'] = 0;
    invalid['/'] = 0;
    return invalid;
}
constexpr std::array<uint8_t, 256> kInvalid = makeInvalidTable();

const unsigned char *bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

// The number of "=" at the end, or -1 when text is not strict Base64. EVP_DecodeBlock skips
// whitespace and takes "=" anywhere as a zero digit, so it cannot be the judge.
int paddingOf(QByteArrayView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return -1;
    int padding = 0;
    if (n > 0 && text[n - 1] == '=')
        padding = text[n - 2] == '=' ? 2 : 1;
    const unsigned char *p = bytesOf(text);
    uint8_t bad = 0; // no early exit: this loop is the decoder's hot path
    for (qsizetype i = 0; i < n - padding; ++i)
        bad |= kInvalid[p[i]];
    return bad ? -1 : padding;
}

} // namespace

QByteArray encode(QByteArrayView bytes)
{
    QByteArray out;
    encodeAppend(bytes, out);
    return out;
}

void encodeAppend(QByteArrayView bytes, QByteArray &out)
{
    if (bytes.isEmpty())
        return;
    const qsizetype start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    // EVP_EncodeBlock also writes a NUL after its output; the last one lands on the
    // terminator QByteArray keeps anyway.
    auto *dst = reinterpret_cast<unsigned char *>(out.data()) + start;
    for (qsizetype done = 0; done < bytes.size(); done += kEncodeSlice) {
        const auto n = static_cast<int>(std::min(kEncodeSlice, bytes.size() - done));
        EVP_EncodeBlock(dst + done / 3 * 4, bytesOf(bytes) + done, n);
    }
}

std::optional<QByteArray> decodeStrict(QByteArrayView text)
{
    QByteArray out;
    if (!decodeStrictInto(text, out))
        return std::nullopt;
    return out;
}

bool decodeStrictInto(QByteArrayView text, QByteArray &out)
{
    const int padding = paddingOf(text);
    out.resize(padding < 0 ? 0 : text.size() / 4 * 3);
    if (padding < 0)
        return false;
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    for (qsizetype done = 0; done < text.size(); done += kDecodeSlice) {
        const auto n = static_cast<int>(std::min(kDecodeSlice, text.size() - done));
        if (EVP_DecodeBlock(dst + done / 4 * 3, bytesOf(text) + done, n) < 0) {
            out.resize(0);
            return false;
        }
    }
    // The padding was decoded as zero bytes.
    out.resize(out.size() - padding);
    return true;
}

QByteArray encodeUrlSafe(QByteArrayView bytes)
{
    QByteArray out = encode(bytes);
    for (char &c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

} // namespace tarvex::base64
