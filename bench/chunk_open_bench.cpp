// What the connection's worker does with one received file chunk line (1 MiB of data): opening
// the envelope, parsing the message and decoding its data. The data decoded in the pass that
// parses it (now) against the parse copying it as text and a decoding pass after (before), the
// two alternated in each round, in thread CPU time.
//
//   chunk_open_bench [--rounds N]

#include "features/transfer/data/transfer_messages.h"
#include "shared/services/sealed_lines.h"
#include "util/base64.h"

#include <QCoreApplication>
#include <QStringList>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using namespace tarvex;

namespace {

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The work must run to its end on the calling thread, since both clock readings are taken there.
double timedMs(const std::function<void()> &work)
{
    const double start = threadCpuMs();
    work();
    return threadCpuMs() - start;
}

// True only when the chunk's field is already binary and equals data byte for byte; a field still
// held as text fails, so a decode that did not happen is caught.
bool holds(const std::optional<Json> &message, const QByteArray &data)
{
    const Json *payload = message ? jsonObject(*message, "payload") : nullptr;
    // Without a payload this is only a placeholder iterator: the test of payload comes first
    // below, so it is never compared or dereferenced.
    const auto found = payload ? payload->find(transfer::kChunkData) : Json::const_iterator();
    if (!payload || found == payload->end() || !found->is_binary())
        return false;
    const Json::binary_t &bytes = found->get_binary();
    return QByteArrayView(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())) == data;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--rounds"));
    // Index 0 is the program's own path, so a match counts only from 1 on.
    const int rounds = at > 0 ? args.value(at + 1).toInt() : 200;

    const CryptoService crypto;
    const SessionKey key = SessionKey::fromText(crypto.generateSessionKey()).value();
    QByteArray data(1 << 20, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), int(data.size()));
    const QString id = QStringLiteral("5f0c2a8e-9d1b-4c3e-8a7f-0b6d2e4c1a9f");
    QByteArray line = SealedLines::sealedLine(crypto, key, transfer::chunkMessage(id, id, 0, data));
    line.chop(1); // the LF, which the connection takes off
    const SealedLines::Base64Payloads payloads{{"FILE_CHUNK", transfer::kChunkData}};

    std::vector<double> now, before;
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
        std::optional<Json> message;
        now.push_back(timedMs([&] { message = SealedLines::openLine(line, crypto, key, &payloads); }));
        // Checked outside the timed work, so the comparison adds nothing to either figure.
        same = same && holds(message, data);
        before.push_back(timedMs([&] {
            message = SealedLines::openLine(line, crypto, key);
            Json &text = (*message)["payload"][transfer::kChunkData];
            // Refers to the string inside text, without a copy. It dies when text is assigned
            // below, so the decoding has to finish into bytes first. If decoding fails, text stays
            // a string and holds() reports the round as wrong.
            const std::string &encoded = text.get_ref<const std::string &>();
            Json::binary_t::container_type bytes;
            if (base64::decodeStrictInto(QByteArrayView(encoded.data(), qsizetype(encoded.size())), bytes))
                text = Json::binary(std::move(bytes));
        }));
        same = same && holds(message, data);
    }
    if (!same) {
        std::fprintf(stderr, "chunk_open_bench: a chunk did not open to its data\n");
        return 1;
    }
    // Sorts its own copy, leaving the caller's order alone. For an even count it takes the upper
    // middle value: index 100 of 200.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto best = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("opening one chunk line (%.2f MB, 1 MiB of data), %d rounds alternated, thread CPU:\n",
                line.size() / 1e6, rounds);
    // The last figure is a ratio of medians: 1.5 ms against 3.0 ms prints 0.50, and below 1 means
    // decoding while parsing is cheaper.
    std::printf("  decoded while parsing (now)     median %.3f ms, best %.3f ms\n", median(now), best(now));
    std::printf("  parsed as text, then decoded    median %.3f ms, best %.3f ms   now takes %.2f of it\n",
                median(before), best(before), median(now) / median(before));
    return 0;
}
