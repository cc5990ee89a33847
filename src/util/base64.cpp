#include "base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarvex::base64
{

namespace
{

// The block coder counts in int, so larger inputs go through in slices of whole groups.
constexpr qsizetype kEncodeSlice = qsizetype(3) << 26;

// Per position in a group of four, each character's six bits already in place, or kBad
// (a bit no digit sets) for anything outside the standard alphabet: a group decodes with four
// lookups and three ORs, and one OR over every group tells whether any character was bad.
constexpr uint32_t kBad = 0x01000000;

constexpr int digitOf(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct DecodeTables
{
    std::array<uint32_t, 256> at[4]{};
};

constexpr DecodeTables makeDecodeTables()
{
    DecodeTables t;
    for (int c = 0; c < 256; ++c) {
        const int d = digitOf(c);
        for (int position = 0; position < 4; ++position)
            t.at[position][size_t(c)] = d < 0 ? kBad : uint32_t(d) << (18 - 6 * position);
    }
    return t;
}
constexpr DecodeTables kDecode = makeDecodeTables();

const unsigned char *bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

inline uint32_t group(const unsigned char *p)
{
    return kDecode.at[0][p[0]] | kDecode.at[1][p[1]] | kDecode.at[2][p[2]] | kDecode.at[3][p[3]];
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

// One pass: the alphabet is checked while decoding. "=" is a digit nowhere, so padding is
// only taken as the last one or two characters of the last group; whitespace, a length that is
// not a multiple of 4 and padding anywhere else are refused.
namespace {

// The decoded size of a text of the right shape; nothing for a length that is not a multiple of 4.
std::optional<qsizetype> decodedSize(QByteArrayView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return std::nullopt;
    if (n == 0)
        return 0;
    const unsigned char *p = bytesOf(text);
    const int padding = p[n - 1] != '=' ? 0 : p[n - 2] != '=' ? 1 : 2;
    return n / 4 * 3 - padding;
}

// Decodes a non-empty text of the right shape into dst (decodedSize bytes); false when it holds
// a character outside the alphabet or padding in the wrong place.
bool decodeGroups(QByteArrayView text, unsigned char *dst)
{
    const qsizetype n = text.size();
    const unsigned char *p = bytesOf(text);
    const int padding = p[n - 1] != '=' ? 0 : p[n - 2] != '=' ? 1 : 2;
    const qsizetype full = n / 4 - 1; // every group but the last
    uint32_t bad = 0; // no early exit: this loop is the decoder's hot path
    for (qsizetype g = 0; g < full; ++g, p += 4, dst += 3) {
        const uint32_t v = group(p);
        bad |= v;
        dst[0] = uint8_t(v >> 16);
        dst[1] = uint8_t(v >> 8);
        dst[2] = uint8_t(v);
    }
    // The last group, its padding read as "A" (zero bits) and then left out.
    const unsigned char last[4] = {p[0], p[1], padding == 2 ? uint8_t('A') : p[2],
                                   padding >= 1 ? uint8_t('A') : p[3]};
    const uint32_t v = group(last);
    bad |= v;
    dst[0] = uint8_t(v >> 16);
    if (padding < 2)
        dst[1] = uint8_t(v >> 8);
    if (padding < 1)
        dst[2] = uint8_t(v);
    return !(bad & kBad);
}

template <typename Bytes>
bool decodeStrictIntoBytes(QByteArrayView text, Bytes &out)
{
    out.resize(0);
    const std::optional<qsizetype> size = decodedSize(text);
    if (!size)
        return false;
    if (*size == 0)
        return text.isEmpty();
    out.resize(decltype(out.size())(*size));
    if (!decodeGroups(text, reinterpret_cast<unsigned char *>(out.data()))) {
        out.resize(0);
        return false;
    }
    return true;
}

} // namespace

bool decodeStrictInto(QByteArrayView text, QByteArray &out)
{
    return decodeStrictIntoBytes(text, out);
}

bool decodeStrictInto(QByteArrayView text, std::vector<std::uint8_t> &out)
{
    return decodeStrictIntoBytes(text, out);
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
