#include "clipboard_sync_service.h"

#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/domain/pairing_repository.h"
#include "platform/clipboard.h"
#include "shared/models/wire_types.h"
#include "shared/services/connection_service.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"
#include "shared/services/setting_keys.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QTimer>
#include <QUuid>

Q_LOGGING_CATEGORY(lcClipboardSync, "tarvex.clipboard.sync")

namespace tarvex {

namespace {

const QString kOtherDevice = QStringLiteral("相手");

void logFailure(const QString &sentence, const QString &error)
{
    qCWarning(lcClipboardSync).noquote() << sentence + error;
}

ClipboardItem historyItem(const ClipboardChange &change, std::optional<QString> sourceDevice)
{
    ClipboardItem item;
    item.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    item.contentType = change.contentType;
    item.content = change.content.toUtf8();
    item.mimeType = change.mimeType;
    item.sourceDevice = std::move(sourceDevice);
    item.createdAt = QDateTime::currentDateTime();
    return item;
}

// The payload of a peer's "CLIPBOARD_SYNC", or nothing when it is malformed. A null
// "mimeType" counts as absent.
std::optional<ClipboardChange> readPayload(const Json &data)
{
    const Json *payload = jsonObject(data, "payload");
    if (!payload)
        return std::nullopt;
    std::optional<QString> contentType = jsonString(*payload, "contentType");
    std::optional<QString> content = jsonString(*payload, "content");
    if (!contentType || !content)
        return std::nullopt;
    ClipboardChange change{*contentType, *content, std::nullopt};
    if (auto mime = payload->find("mimeType"); mime != payload->end() && !mime->is_null()) {
        if (!mime->is_string())
            return std::nullopt;
        change.mimeType = QString::fromStdString(mime->get<std::string>());
    }
    return change;
}

} // namespace

ClipboardSyncService::ClipboardSyncService(ConnectionService &connections, LocalDbService &store,
                                           PairingRepository &pairing, ClipboardRepository &history,
                                           ClipboardWatcher &watcher)
    : ClipboardSyncService(connections, store, pairing, history, watcher, ClipboardSyncConfig{})
{
}

ClipboardSyncService::ClipboardSyncService(ConnectionService &connections, LocalDbService &store,
                                           PairingRepository &pairing, ClipboardRepository &history,
                                           ClipboardWatcher &watcher, ClipboardSyncConfig config)
    : m_connections(connections), m_store(store), m_pairing(pairing), m_history(history),
      m_watcher(watcher), m_config(config)
{
}

void ClipboardSyncService::start()
{
    if (m_started)
        return;
    m_started = true;
    m_watcher.start();
    connect(&m_watcher, &ClipboardWatcher::changes, this,
            [this](const ClipboardChange &change) { launch(onLocalChange(change)); });
    m_connections.route(wire::kClipboardSync, this,
                        [this](const PeerMessage &message) { launch(onRemote(message)); });
}

bool ClipboardSyncService::autoSync() const
{
    return m_store.getSetting(settings::kAutoSync, true);
}

Json ClipboardSyncService::syncMessage(const ClipboardChange &change)
{
    Json payload = Json::object();
    payload["contentType"] = change.contentType.toStdString();
    payload["content"] = change.content.toStdString();
    if (change.mimeType)
        payload["mimeType"] = change.mimeType->toStdString();
    Json message = Json::object();
    message["type"] = wire::kClipboardSync;
    message["payload"] = std::move(payload);
    return message;
}

QCoro::Task<void> ClipboardSyncService::onLocalChange(ClipboardChange change)
{
    if (!autoSync())
        co_return;
    co_await sendChange(std::move(change));
}

QCoro::Task<Status> ClipboardSyncService::sendChange(ClipboardChange change)
{
    ClipboardItem item = historyItem(change, std::nullopt);
    Status saved = co_await m_history.save(std::move(item));
    if (!saved) {
        // Nothing goes out that the history does not show.
        logFailure(QStringLiteral("クリップボード履歴の保存に失敗しました: "), saved.error());
        co_return saved;
    }
    Json message = syncMessage(change);
    PairingRepository *pairing = &m_pairing;
    co_await m_connections.broadcast(std::move(message), [pairing](const QString &deviceId) {
        return pairing->clipboardSync(deviceId);
    });
    co_return Status::success();
}

QCoro::Task<void> ClipboardSyncService::onRemote(PeerMessage message)
{
    std::optional<ClipboardChange> change = readPayload(message.data);
    if (!change) {
        qCDebug(lcClipboardSync) << "Dropped a malformed clipboard message from" << message.deviceId;
        Q_EMIT remoteHandled();
        co_return;
    }
    // A device the user stopped syncing with neither sets this clipboard nor enters its history.
    if (!m_pairing.clipboardSync(message.deviceId)) {
        qCDebug(lcClipboardSync) << "Dropped a clipboard value from a device not synced with" << message.deviceId;
        Q_EMIT remoteHandled();
        co_return;
    }
    const std::optional<Device> sender = m_pairing.get(message.deviceId);
    if (autoSync() && inBackground && m_watcher.clipboard().followsFocus()) {
        // Written now, the compositor would ignore it (and Qt would then keep reporting this
        // text as the clipboard): the newest value waits for the window's focus.
        m_pendingRemote = *change;
    } else if (autoSync()) {
        Status written = co_await applyToClipboard(*change);
        if (!written) {
            Q_EMIT remoteHandled();
            co_return;
        }
        if (inBackground)
            m_pendingRemote = *change;
        else
            m_pendingRemote.reset();
    }
    ClipboardItem item = historyItem(*change, sender ? sender->deviceName : kOtherDevice);
    Status saved = co_await m_history.save(std::move(item));
    if (!saved)
        logFailure(QStringLiteral("クリップボード履歴の保存に失敗しました: "), saved.error());
    Q_EMIT remoteHandled();
}

QCoro::Task<void> ClipboardSyncService::applyPendingRemote()
{
    if (!m_pendingRemote || !autoSync())
        co_return;
    ClipboardChange change = std::move(*m_pendingRemote);
    m_pendingRemote.reset();
    co_await applyToClipboard(change);
    QTimer::singleShot(m_config.secondWriteDelay, this,
                       [this, change] { launch(applyToClipboard(change)); });
}

QCoro::Task<ClipboardSyncService::ManualSync> ClipboardSyncService::manualSync()
{
    if (m_watcher.clipboard().holdsSecret()) {
        qCInfo(lcClipboardSync).noquote()
            << QStringLiteral("手動同期: パスワードマネージャーが秘密として指定した内容は送信しません");
        co_return ManualSync::secretWithheld;
    }
    const Result<std::optional<QString>> text = m_watcher.clipboard().readText();
    if (!text.ok()) {
        logFailure(QStringLiteral("手動同期時のクリップボードテキスト取得に失敗しました: "), text.error());
    } else if (text.value() && !text.value()->isEmpty()) {
        const QString value = *text.value();
        m_watcher.lastText = value;
        ClipboardChange change{ClipboardWatcher::classify(value), value, std::nullopt};
        Status sent = co_await sendChange(std::move(change));
        if (sent)
            co_return ManualSync::done;
        logFailure(QStringLiteral("手動同期時のクリップボードテキスト取得に失敗しました: "), sent.error());
    }

    const Result<QByteArray> image = m_watcher.clipboard().readImage();
    if (!image.ok()) {
        logFailure(QStringLiteral("手動同期時のクリップボード画像取得に失敗しました: "), image.error());
        co_return ManualSync::done;
    }
    if (image.value().isEmpty())
        co_return ManualSync::done;
    ClipboardChange change{QStringLiteral("image"), QString::fromLatin1(image.value().toBase64()),
                           QStringLiteral("image/png")};
    Status sent = co_await sendChange(std::move(change));
    if (!sent)
        logFailure(QStringLiteral("手動同期時のクリップボード画像取得に失敗しました: "), sent.error());
    co_return ManualSync::done;
}

QCoro::Task<Status> ClipboardSyncService::applyToClipboard(ClipboardChange change)
{
    platform::Clipboard &clipboard = m_watcher.clipboard();
    if (change.contentType == QLatin1String("image")) {
        auto decoded = QByteArray::fromBase64Encoding(change.content.toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        Status written = decoded ? clipboard.writeImage(*decoded)
                                 : Status::failure(QStringLiteral("the image is not valid Base64"));
        // A failed image write is logged and the value is still recorded.
        if (!written)
            logFailure(QStringLiteral("クリップボードへの画像書き込みに失敗しました: "), written.error());
        else
            // Like a text, a peer's image is not reported back as this device's own copy:
            // it would travel back to the sender and be recorded twice on both sides.
            m_watcher.lastImageFingerprint = ClipboardWatcher::fingerprint(*decoded);
        co_return Status::success();
    }
    Status written = clipboard.writeText(change.content);
    if (!written) {
        logFailure(QStringLiteral("クリップボードへのテキスト書き込みに失敗しました: "), written.error());
        co_return written;
    }
    m_watcher.lastText = change.content;
    co_return Status::success();
}

} // namespace tarvex
