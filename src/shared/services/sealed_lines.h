#pragma once

#include "shared/services/crypto_service.h"
#include "util/async.h"
#include "util/json.h"

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tarvex {

// The sealed lines of a connection, {"enc": sealed text of the inner message} under the
// session key, made from messages and opened into them, each way in order.
//
// Large lines (file chunks, clipboard images) are opened, parsed, sealed and made into text on
// a worker thread of the connection's own, so the event loop that draws the window is not held
// up by megabytes of cryptography, Base64 and JSON. Small ones are handled at once unless the
// worker still holds earlier ones, so nothing overtakes.
class SealedLines : public QObject
{
    Q_OBJECT
public:
    // Lines longer than this, and messages holding a text longer than this, go through the
    // worker.
    static constexpr qsizetype kWorkerThreshold = 64 * 1024;
    static constexpr char kThreadName[] = "tarvex-link";

    // For large received messages of a type named here, the member of the payload that holds
    // Base64 (a chunk's data): decoded on the worker thread, so that the message reaches the
    // event loop with the bytes as a binary value. Where the type comes before the payload, as
    // peers write it, the text is decoded in the pass that parses it, and never copied.
    using Base64Payloads = std::map<std::string, std::string, std::less<>>;

    SealedLines(const CryptoService &crypto, std::shared_ptr<const Base64Payloads> base64Payloads, QObject *parent);
    ~SealedLines() override;

    void setKey(SessionKey key) { m_key = std::move(key); }
    bool hasKey() const { return m_key.has_value(); }

    // Opens a received line. What opens goes to onMessage, in the order the lines came;
    // anything that does not open under the key is dropped. A line for the worker is moved out
    // of line, not copied. Needs the key.
    void open(QByteArray &line);
    std::function<void(Json &&message)> onMessage;
    // A line the worker held has been handled (whether or not it opened).
    std::function<void()> onWorkerLineDone;
    // Received lines in the worker, not yet handed over, and their bytes.
    int opening() const { return m_opening; }
    qsizetype openingBytes() const { return m_openingBytes; }

    // The line (with its LF) for a message, after the lines sealed before it; empty when sealing
    // failed. Binary values in the payload are sent as their Base64 text. Needs the key.
    QCoro::Task<QByteArray> seal(Json message);
    // At once, whatever the worker holds: for lines that need no order against the others.
    QByteArray sealNow(Json message) const { return sealedLine(m_crypto, *m_key, std::move(message)); }

    // From now on nothing more is handed over: the connection closed.
    void stop() { m_stopped = true; }

    static QByteArray sealedLine(const CryptoService &crypto, const SessionKey &key, Json message);
    static std::optional<Json> openLine(QByteArrayView line, const CryptoService &crypto, const SessionKey &key,
                                        const Base64Payloads *base64Payloads = nullptr);

private:
    void openOnWorker(QByteArray line);
    void onOpened(std::optional<Json> message, qsizetype lineBytes);
    static bool isLarge(const Json &message);

    const CryptoService &m_crypto;
    std::optional<SessionKey> m_key;
    std::shared_ptr<const Base64Payloads> m_base64Payloads;
    int m_opening = 0;
    qsizetype m_openingBytes = 0;
    int m_sealing = 0; // lines to send in the worker, not yet handed back
    bool m_stopped = false;
    // Declared last, so destroyed first: its destructor waits for running work, which posts its
    // results to this object, still whole then (posted results are dropped with it).
    QThreadPool m_worker;
};

} // namespace tarvex
