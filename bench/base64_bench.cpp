// Strict Base64 decoding of a file chunk's text (1 MiB of data, as a chunk line carries it), as
// the connection's worker does it for every chunk: the one-pass decoder against the two passes
// it replaced (an alphabet check, then OpenSSL's block decoder) and against OpenSSL's decoder
// alone (which checks nothing), each the best of several rounds.
//
//   base64_bench [--rounds N]

#include "util/base64.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// The earlier decoder: every character checked against the alphabet, then decoded.
bool twoPassDecode(const QByteArray &text, QByteArray &out)
{
    static const auto invalid = [] {
        std::array<uint8_t, 256> table{};
        table.fill(1);
        for (const char c : QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
            table[uint8_t(c)] = 0;
        return table;
    }();
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return false;
    const int padding = n > 0 && text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
    uint8_t bad = 0;
    for (qsizetype i = 0; i < n - padding; ++i)
        bad |= invalid[uint8_t(text[i])];
    if (bad)
        return false;
    out.resize(n / 4 * 3);
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(text.constData()), int(n)) < 0)
        return false;
    out.resize(out.size() - padding);
    return true;
}

bool opensslOnly(const QByteArray &text, QByteArray &out)
{
    out.resize(text.size() / 4 * 3);
    return EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                           reinterpret_cast<const unsigned char *>(text.constData()), int(text.size())) >= 0;
}

double bestMs(int rounds, const std::function<void()> &work)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--rounds"));
    const int rounds = at > 0 ? args.value(at + 1).toInt() : 200;
    QByteArray data(1 << 20, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), int(data.size()));
    const QByteArray text = tarvex::base64::encode(data);
    QByteArray out;
    out.reserve(data.size() + 3);
    const double fused = bestMs(rounds, [&] { tarvex::base64::decodeStrictInto(text, out); });
    if (out != data)
        return 1;
    const double twoPass = bestMs(rounds, [&] { twoPassDecode(text, out); });
    if (out != data)
        return 1;
    const double openssl = bestMs(rounds, [&] { opensslOnly(text, out); });
    const double mb = double(text.size()) / 1e6;
    std::printf("strict decoding of one chunk's text (%.2f MB), best of %d:\n", mb, rounds);
    std::printf("  one pass (now)                   %.3f ms = %6.0f MB/s\n", fused, mb / fused * 1e3);
    std::printf("  alphabet pass + OpenSSL (before) %.3f ms = %6.0f MB/s   now is %.2fx as fast\n", twoPass,
                mb / twoPass * 1e3, twoPass / fused);
    std::printf("  OpenSSL alone, unchecked         %.3f ms = %6.0f MB/s   now is %.2fx as fast\n", openssl,
                mb / openssl * 1e3, openssl / fused);
    return 0;
}
