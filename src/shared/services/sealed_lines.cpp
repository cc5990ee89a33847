#include "sealed_lines.h"

#include "util/base64.h"
#include "util/thread_name.h"

#include <openssl/evp.h>

namespace tarvex {

namespace {

constexpr char kEnvelopeHead[] = "{\"enc\":\"";
constexpr char kEnvelopeTail[] = "\"}";

// The text between an envelope's head and tail, when the line is written compactly as peers
// write it: {"enc":"..."}. Nothing is checked inside it here.
std::optional<QByteArrayView> compactEnvelopeText(QByteArrayView line)
{
    const QByteArrayView head(kEnvelopeHead);
    const QByteArrayView tail(kEnvelopeTail);
    // Long enough for both: in {"enc":"} the head's last quote would also be the tail's first.
    if (line.size() < head.size() + tail.size() || !line.startsWith(head) || !line.endsWith(tail))
        return std::nullopt;
    return line.sliced(head.size(), line.size() - head.size() - tail.size());
}

const std::string *typeOf(const Json &message)
{
    const auto type = message.find("type");
    return type != message.end() && type->is_string() ? &type->get_ref<const std::string &>() : nullptr;
}

// The Base64 member of this message's type as bytes, whatever the parse did: it decodes
// while reading only under a type seen before the payload, so a message whose type came
// after it (or whose text held escapes) is decoded here, and one whose type was written again
// differently gets back as text what was taken under the first.
void settleBase64Payload(Json &message, const SealedLines::Base64Payloads &base64Payloads)
{
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object())
        return;
    const std::string *type = typeOf(message);
    const auto named = type ? base64Payloads.find(*type) : base64Payloads.end();
    const std::string *member = named != base64Payloads.end() ? &named->second : nullptr;
    for (auto &field : payload->items()) {
        Json &value = field.value();
        if (member && field.key() == *member) {
            if (!value.is_string())
                continue;
            const std::string &text = value.get_ref<const std::string &>();
            Json::binary_t::container_type bytes;
            if (base64::decodeStrictInto(QByteArrayView(text.data(), qsizetype(text.size())), bytes))
                value = Json::binary(std::move(bytes));
        } else if (value.is_binary()) {
            const Json::binary_t &bytes = value.get_binary();
            value = base64::encode(QByteArrayView(reinterpret_cast<const char *>(bytes.data()),
                                                  qsizetype(bytes.size())))
                        .toStdString();
        }
    }
}

} // namespace

SealedLines::SealedLines(const CryptoService &crypto, std::shared_ptr<const Base64Payloads> base64Payloads,
                         QObject *parent)
    : QObject(parent), m_crypto(crypto), m_base64Payloads(std::move(base64Payloads))
{
    // One thread, so the worker's lines come out in the order they went in.
    m_worker.setMaxThreadCount(1);
}

SealedLines::~SealedLines() = default;

std::optional<Json> SealedLines::openLine(QByteArrayView line, const CryptoService &crypto, const SessionKey &key,
                                          const Base64Payloads *base64Payloads)
{
    const auto parse = [base64Payloads](QByteArrayView plain) -> std::optional<Json> {
        if (!base64Payloads || base64Payloads->empty())
            return parseJsonObject(plain);
        const JsonBase64Members members = [base64Payloads](const Json &root, std::string_view object,
                                                           std::string_view key) {
            if (object != "payload")
                return false;
            const std::string *type = typeOf(root);
            const auto named = type ? base64Payloads->find(*type) : base64Payloads->end();
            return named != base64Payloads->end() && named->second == key;
        };
        std::optional<Json> message = parseJsonObject(plain, members);
        if (message)
            settleBase64Payload(*message, *base64Payloads);
        return message;
    };
    // A compact envelope is opened in place, without a JSON parser and without a pass of its
    // own over megabytes of text to look for quotes and escapes: strict Base64 refuses both, so
    // a text that opens is exactly the string's value. One that holds them (an envelope written
    // some other way, escapes and all) goes through the parser.
    if (const std::optional<QByteArrayView> compact = compactEnvelopeText(line)) {
        if (Result<QByteArray> plain = crypto.open(*compact, key))
            return parse(plain.value());
        if (!compact->contains('"') && !compact->contains('\\'))
            return std::nullopt;
    }
    const std::optional<Json> object = parseJsonObject(line);
    const std::optional<QString> enc = object ? jsonString(*object, "enc") : std::nullopt;
    if (!enc)
        return std::nullopt;
    Result<QByteArray> plain = crypto.open(enc->toUtf8(), key);
    if (!plain)
        return std::nullopt;
    return parse(plain.value());
}

void SealedLines::open(QByteArray &line)
{
    if (m_opening > 0 || line.size() > kWorkerThreshold) {
        openOnWorker(std::move(line));
        return;
    }
    if (std::optional<Json> inner = openLine(line, m_crypto, *m_key); inner && onMessage)
        onMessage(std::move(*inner));
}

void SealedLines::openOnWorker(QByteArray line)
{
    ++m_opening;
    m_openingBytes += line.size();
    SealedLines *self = this; // outlives the work: m_worker waits for it on destruction
    m_worker.start([self, line = std::move(line), key = *m_key, crypto = &m_crypto, payloads = m_base64Payloads] {
        nameThisThread(kThreadName);
        auto message = std::make_shared<std::optional<Json>>(openLine(line, *crypto, key, payloads.get()));
        const qsizetype bytes = line.size();
        QMetaObject::invokeMethod(
            self, [self, message, bytes] { self->onOpened(std::move(*message), bytes); }, Qt::QueuedConnection);
    });
}

void SealedLines::onOpened(std::optional<Json> message, qsizetype lineBytes)
{
    --m_opening;
    m_openingBytes -= lineBytes;
    if (m_stopped)
        return;
    if (message && onMessage)
        onMessage(std::move(*message));
    if (!m_stopped && onWorkerLineDone)
        onWorkerLineDone();
}

QByteArray SealedLines::sealedLine(const CryptoService &crypto, const SessionKey &key, Json message)
{
    // Bytes handed over as binary values (a chunk's data) travel as Base64 text; encoding them
    // here puts that work on the worker along with the sealing.
    if (Json *payload = message.contains("payload") ? &message["payload"] : nullptr; payload && payload->is_object()) {
        for (auto &field : payload->items()) {
            if (!field.value().is_binary())
                continue;
            const Json::binary_t &bytes = field.value().get_binary();
            std::string text((bytes.size() + 2) / 3 * 4, '\0');
            if (!bytes.empty())
                EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(), int(bytes.size()));
            field.value() = std::move(text);
        }
    }
    const QByteArray inner = dumpJson(message);
    QByteArray line;
    line.reserve((inner.size() + CryptoService::kNonceSize + CryptoService::kTagSize) * 4 / 3 + 16);
    line.append(kEnvelopeHead);
    if (!crypto.seal(inner, key, line))
        return {};
    line.append(kEnvelopeTail).append('\n');
    return line;
}

bool SealedLines::isLarge(const Json &message)
{
    const Json *payload = jsonObject(message, "payload");
    if (!payload)
        return false;
    for (const auto &field : payload->items()) {
        const Json &value = field.value();
        if ((value.is_string() && qsizetype(value.get_ref<const std::string &>().size()) > kWorkerThreshold)
            || (value.is_binary() && qsizetype(value.get_binary().size()) > kWorkerThreshold * 3 / 4))
            return true;
    }
    return false;
}

QCoro::Task<QByteArray> SealedLines::seal(Json message)
{
    if (m_sealing == 0 && !isLarge(message))
        co_return sealedLine(m_crypto, *m_key, std::move(message));
    // Behind the lines already in the worker; handed back when the event loop gets it.
    ++m_sealing;
    auto sealed = std::make_shared<OneShot<QByteArray>>();
    SealedLines *self = this; // outlives the work: m_worker waits for it on destruction
    m_worker.start([self, sealed, key = *m_key, crypto = &m_crypto, message = std::move(message)] {
        nameThisThread(kThreadName);
        QByteArray made = sealedLine(*crypto, key, std::move(message));
        QMetaObject::invokeMethod(
            self, [sealed, made] { sealed->complete(made); }, Qt::QueuedConnection);
    });
    QByteArray line = co_await sealed->wait();
    --m_sealing;
    co_return line;
}

} // namespace tarvex
