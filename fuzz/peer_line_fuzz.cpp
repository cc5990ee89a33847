// The peer link's line reader and envelope opener: a real PeerConnection on one end of a
// loopback TCP pair made for each input, the input's bytes written on the other end, events
// run until every byte is read.
//
// Input: one flags byte, then lines.
//   bit 0: the connection has its session key from the start (else it is a handshake);
//   bit 1: it is the accepting side (its first line is the peer's hello);
//   bit 2: it expects a plain reply (the connecting side of a PIN pairing);
//   bit 3: without bit 0, the key is set once everything is read (lines held for the key are
//          then opened).
// A line that starts with \x01 is sealed here under the session key, so the fuzzer reaches
// what follows the opening; one that starts with \x02 n1 n2 c becomes the byte c repeated
// (n2 + 1) * 2^(n1 mod 16) times (up to 8 MiB, mostly far less), then the rest of the line,
// so that small inputs reach both caps; the runs of one input make 5 MiB at most, the rest
// being cut, as each MiB costs time on every run of the input.
// Other lines are written as they are; the part after the last line end is written too.
//
// Checked: a line longer than the cap that applies closes the connection; every message the
// connection delivers was sealed under its key by this harness (nothing else opens), in order;
// the lines held while the key is unknown stay within the handshake cap; the hello and the
// plain reply are the first lines, read as the link reads them.

#include "support/fuzz_support.h"

#include "shared/services/peer_connection.h"

#include <QTcpSocket>

#include <sys/socket.h>

using namespace tarvex;

namespace {

constexpr int kKey = 3;
constexpr qsizetype kRepeatBudget = 5 * 1024 * 1024;

struct Sealed
{
    std::optional<Json> inner; // what the connection may deliver from this line
    qsizetype lineSize = 0;
};

struct Stream
{
    QByteArray bytes;
    std::vector<QByteArray> lines; // complete lines, as written, without their LF
    QByteArray tail;               // after the last LF
    std::vector<Sealed> sealed;    // in order
};

QByteArrayView trimmed(QByteArrayView line)
{
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.isEmpty() && isSpace(line.front()))
        line = line.sliced(1);
    while (!line.isEmpty() && isSpace(line.back()))
        line.chop(1);
    return line;
}

QByteArray expand(QByteArrayView line, std::vector<Sealed> &sealed, qsizetype &budget)
{
    if (line.startsWith('\x01')) {
        const QByteArrayView inner = line.sliced(1);
        QByteArray out("{\"enc\":\"");
        fuzz::check(fuzz::device().crypto.seal(inner, fuzz::fixedKey(kKey), out), "sealing works");
        out += "\"}";
        sealed.push_back({inner.isValidUtf8() ? parseJsonObject(inner) : std::nullopt, out.size()});
        return out;
    }
    if (line.startsWith('\x02') && line.size() >= 4) {
        const qsizetype count =
            qMin<qsizetype>((uint8_t(line[2]) + 1) << (uint8_t(line[1]) % 16), budget);
        budget -= count;
        return QByteArray(count, line[3]) + line.sliced(4).toByteArray();
    }
    return line.toByteArray();
}

Stream streamOf(QByteArrayView input)
{
    Stream stream;
    qsizetype budget = kRepeatBudget;
    const std::vector<QByteArrayView> parts = fuzz::split(input, "\n");
    for (size_t i = 0; i < parts.size(); ++i) {
        QByteArray line = expand(parts[i], stream.sealed, budget);
        stream.bytes += line;
        if (i + 1 < parts.size()) {
            stream.bytes += '\n';
            stream.lines.push_back(std::move(line));
        } else {
            stream.tail = std::move(line);
        }
    }
    return stream;
}

// The n-th line that is not blank, as the link reads a plain line (malformed UTF-8 replaced).
std::optional<std::optional<Json>> plainLine(const Stream &stream, int n)
{
    for (const QByteArray &line : stream.lines) {
        const QByteArrayView text = trimmed(line);
        if (text.isEmpty() || n-- > 0)
            continue;
        return parseJsonObject(QString::fromUtf8(text).toUtf8());
    }
    return std::nullopt;
}

void checkPlain(OneShot<Result<Json>> &shot, const std::optional<std::optional<Json>> &expected,
                bool closed, const char *what)
{
    if (!expected) { // no such line came
        fuzz::check(!shot.isCompleted() || closed, what);
        return;
    }
    if (!shot.isCompleted())
        return fuzz::fail(what);
    const Result<Json> got = QCoro::waitFor(shot.wait());
    if (got.ok())
        fuzz::check(*expected && got.value() == **expected, what);
    else if (!closed)
        fuzz::check(!*expected, what);
}

// Matches delivered messages against the sealed lines in order; the sum of the matched lines'
// sizes, or -1 when a message matches no sealed line.
qsizetype matchSealed(const std::vector<Json> &delivered, const std::vector<Sealed> &sealed, size_t from)
{
    qsizetype bytes = 0;
    size_t j = from;
    for (const Json &message : delivered) {
        while (j < sealed.size() && !(sealed[j].inner && *sealed[j].inner == message))
            ++j;
        if (j == sealed.size())
            return -1;
        bytes += sealed[j].lineSize;
        ++j;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::initApplication();
    const bool keyed = data[0] & 1;
    const bool accepting = data[0] & 2;
    const bool expectReply = data[0] & 4;
    const bool keyLater = !keyed && (data[0] & 8);
    const Stream stream = streamOf(QByteArrayView(reinterpret_cast<const char *>(data) + 1,
                                                  qsizetype(size) - 1));

    fuzz::LoopbackPair pair = fuzz::connectLoopback();
    PeerConnection::Options options;
    if (keyed)
        options.sessionKey = fuzz::fixedKey(kKey);
    options.expectPlainReply = expectReply;
    QTcpSocket *accepted = pair.accepted;
    std::shared_ptr<PeerConnection> connection =
        PeerConnection::create(accepted, fuzz::device().crypto, accepting, options);
    std::vector<Json> delivered;
    QObject::connect(connection.get(), &PeerConnection::message,
                     [&delivered](const Json &m) { delivered.push_back(m); });

    // Written straight to the descriptor, as much as the kernel takes each pass: through the
    // socket's own buffer a long line would take an event-loop round per small block.
    qsizetype written = 0;
    const bool consumed = fuzz::spinUntil([&] {
        pair.client->readAll(); // answers (heartbeat acks) must not fill the pipe back
        if (connection->isClosed())
            return true;
        while (written < stream.bytes.size()) {
            const ssize_t sent = ::send(int(pair.client->socketDescriptor()),
                                        stream.bytes.constData() + written,
                                        size_t(stream.bytes.size() - written),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            written += sent;
        }
        return written == stream.bytes.size() && fuzz::kernelUnsent(pair.client) == 0
               && fuzz::kernelUnread(accepted) == 0 && accepted->bytesAvailable() == 0;
    }, 20000);
    fuzz::check(consumed, "the connection stopped reading without closing");
    const bool closed = connection->isClosed();

    const qsizetype cap = keyed ? PeerConnection::kMaxBufferedChars : PeerConnection::kMaxHandshakeChars;
    bool tooLong = fuzz::utf16Units(stream.tail) > cap;
    for (const QByteArray &line : stream.lines)
        tooLong = tooLong || fuzz::utf16Units(line) > cap;
    if (tooLong)
        fuzz::check(closed, "a line beyond the cap was taken in");

    // Plain lines come first: the hello on the accepting side, then the reply if one is due.
    int plain = 0;
    if (accepting)
        checkPlain(connection->hello(), plainLine(stream, plain++), closed,
                   "the hello is not the first line as read");
    if (expectReply)
        checkPlain(connection->plainReply(), plainLine(stream, plain++), closed,
                   "the plain reply is not the line after the hello");

    fuzz::check(matchSealed(delivered, stream.sealed, 0) >= 0,
                "a message was delivered that no line sealed under the key carried");
    if (!keyed)
        fuzz::check(delivered.empty(), "a message was delivered before the key was known");
    if (keyLater && !closed) {
        connection->setSessionKey(fuzz::fixedKey(kKey));
        const qsizetype held = matchSealed(delivered, stream.sealed, 0);
        fuzz::check(held >= 0, "a held line opened as a message no sealed line carried");
        fuzz::check(held <= PeerConnection::kMaxHandshakeChars,
                    "more than the handshake cap was held for the key");
    }

    connection->abort();
    connection.reset();
    pair.client->abort();
    delete pair.client;
    fuzz::drainEvents();
    return 0;
}
