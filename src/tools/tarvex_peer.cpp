// tarvex-peer: the application's services without a window, driven by JSON lines on stdin and
// reporting events as JSON lines on stdout. For tests and for machines without a display.
//
//   tarvex-peer --data DIR      the store and the key file live under DIR
//               [--silence-ms N] a peer silent this long is dropped (heartbeat every N/3 ms);
//                                for tests that cut links without waiting the default 45 s
//               [--opener PROGRAM] what opens files and folders ("開く"), instead of xdg-open
//
// With a display (DISPLAY or WAYLAND_DISPLAY set) it uses the system clipboard ("data-control"
// where the Wayland compositor offers it, else Qt's: "system"); without one it keeps a
// clipboard of its own in memory. The "ready" event says which.

#include "app/main.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/data/clipboard_watcher.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/data/discovery_diagnosis.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/data/pairing_service.h"
#include "features/pairing/presentation/device_list_screen.h"
#include "features/pairing/presentation/nearby_devices_screen.h"
#include "features/pairing/presentation/pin_confirm_dialog.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/files_to_send.h"
#include "features/transfer/data/folder_zipper.h"
#include "features/transfer/presentation/transfer_history_screen.h"
#include "platform/avahi/avahi_dns_sd.h"
#include "platform/linux/linux_device_info.h"
#include "platform/linux/nft_firewall_rules.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/headless_window_control.h"
#include "platform/memory/memory_clipboard.h"
#include "platform/memory/memory_secure_storage.h"
#include "platform/memory/scripted_lifecycle.h"
#include "platform/system_clipboard.h"
#include "platform/platform_word.h"
#include "platform/qt/qt_network_interfaces.h"
#include "shared/services/connection_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/allocator.h"
#include "util/async.h"
#include "shared/services/setting_keys.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <map>
#include <unistd.h>

using namespace tarvex;

namespace {

std::optional<platform::LifecycleState> lifecycleState(const QString &name)
{
    using platform::LifecycleState;
    const std::pair<const char *, LifecycleState> names[] = {
        {"resumed", LifecycleState::resumed}, {"inactive", LifecycleState::inactive},
        {"hidden", LifecycleState::hidden},   {"paused", LifecycleState::paused},
        {"detached", LifecycleState::detached}};
    for (const auto &[text, state] : names)
        if (name == QLatin1String(text))
            return state;
    return std::nullopt;
}

std::string sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

void emitEvent(const Json &event)
{
    const QByteArray line = dumpJson(event) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

Json event(const char *name)
{
    Json e = Json::object();
    e["event"] = name;
    return e;
}

Json deviceJson(const QString &id, const QString &name, const QString &platformWord,
                const QString &address)
{
    return Json::object({{"deviceId", id.toStdString()}, {"deviceName", name.toStdString()},
                         {"platform", platformWord.toStdString()}, {"address", address.toStdString()}});
}

QCoro::Task<void> diagnose(NetworkScanner &scanner, platform::NetworkInterfaces &interfaces,
                           platform::FirewallRules *firewall, quint16 tcpPort)
{
    const DiscoverySituation situation =
        co_await DiscoverySituation::of(scanner, interfaces, firewall, tcpPort);
    Json checks = Json::array();
    for (const DiagnosisCheck &check : diagnoseDiscovery(situation))
        checks.push_back(Json::object({{"id", check.id.toStdString()},
                                       {"finding", check.finding.toStdString()},
                                       {"advice", check.advice.toStdString()},
                                       {"problem", check.problem}}));
    emitEvent(Json::object({{"event", "diagnosis"}, {"checks", checks}}));
}

class Peer
{
public:
    Peer(std::shared_ptr<Application> app, platform::ScriptedLifecycle &lifecycle,
         platform::PlatformPaths &paths)
        : m_app(std::move(app)), m_lifecycle(lifecycle), zipper(paths)
    {
    }

    const ServiceProviders &services() const { return m_app->providers(); }
    Application &app() { return *m_app; }
    QString approveMode = QStringLiteral("ask");
    int nextRequest = 0;
    // The same approval request the window's dialog answers.
    std::map<int, std::shared_ptr<PinApprovalRequest>> pendingAnswers;
    std::function<void()> cancelPin;
    std::unique_ptr<NearbyDevicesScreenModel> nearby; // made on the first PIN pairing
    QString transferMode = QStringLiteral("ask"); // or "accept", "reject"
    // The screens whose actions the history and device commands take, made on first use.
    std::unique_ptr<TransferHistoryScreenModel> historyScreen;
    std::unique_ptr<DeviceListScreenModel> deviceList;
    TransferHistoryScreenModel &history()
    {
        if (!historyScreen)
            historyScreen = std::make_unique<TransferHistoryScreenModel>(app().screenContext());
        return *historyScreen;
    }
    std::map<QString, std::string> lastStatus;    // per transfer, for status events

    void handle(const Json &command);
    void watchTransfers(QObject *context);

private:
    void pinPair(const QString &deviceId);
    bool handleClipboard(const QString &cmd, const Json &command);
    bool handleTransfer(const QString &cmd, const Json &command);
    void reply(const char *cmd) { emitEvent(Json::object({{"event", "ok"}, {"cmd", cmd}})); }
    void error(const QString &message)
    {
        emitEvent(Json::object({{"event", "error"}, {"message", message.toStdString()}}));
    }

    std::shared_ptr<Application> m_app;
    platform::ScriptedLifecycle &m_lifecycle;

public:
    FolderZipper zipper;
};

QCoro::Task<bool> askApproval(Peer *peer, QString code, QString deviceName, std::shared_ptr<PinQuestion> question)
{
    const int id = ++peer->nextRequest;
    emitEvent(Json::object({{"event", "pin_request"}, {"requestId", id},
                            {"code", code.toStdString()}, {"deviceName", deviceName.toStdString()}}));
    if (peer->approveMode == QLatin1String("approve"))
        co_return true;
    if (peer->approveMode == QLatin1String("refuse"))
        co_return false;
    auto request = std::make_shared<PinApprovalRequest>(deviceName, code);
    peer->pendingAnswers[id] = request;
    question->onWithdrawn([id, asked = std::weak_ptr(request)] {
        emitEvent(Json::object({{"event", "pin_withdrawn"}, {"requestId", id}}));
        if (const auto request = asked.lock())
            request->withdraw();
    });
    const std::optional<bool> answer = co_await request->answer.wait();
    co_return answer.value_or(false);
}

QCoro::Task<void> removeDevice(PairingRepository *repository, QString deviceId)
{
    const Status removed = co_await repository->remove(deviceId);
    Json e = event(removed ? "removed" : "error");
    e["deviceId"] = deviceId.toStdString();
    emitEvent(e);
}

QCoro::Task<void> manualSync(ClipboardSyncService *sync)
{
    co_await sync->manualSync();
    emitEvent(Json::object({{"event", "ok"}, {"cmd", "manual_sync"}}));
}

Json historyJson(const std::vector<ClipboardItem> &items)
{
    Json list = Json::array();
    for (const ClipboardItem &item : items) {
        Json entry = Json::object({{"contentType", item.contentType.toStdString()}});
        // Images are listed by the digest of their bytes, not their Base64 text.
        if (item.contentType == QLatin1String("image"))
            entry["imageSha256"] = sha256Hex(QByteArray::fromBase64(item.content));
        else
            entry["content"] = item.content.toStdString();
        entry["mimeType"] = item.mimeType ? Json(item.mimeType->toStdString()) : Json();
        entry["sourceDevice"] = item.sourceDevice ? Json(item.sourceDevice->toStdString()) : Json();
        entry["createdAt"] = item.createdAt.toString(Qt::ISODateWithMs).toStdString();
        list.push_back(std::move(entry));
    }
    return list;
}

Json sessionJson(const TransferSession &session)
{
    Json files = Json::array();
    for (const TransferFilePtr &file : session.files) {
        Json f = Json::object();
        f["fileId"] = file->fileId.toStdString();
        f["fileName"] = file->fileName.toStdString();
        f["fileSize"] = file->fileSize;
        f["status"] = toString(file->status);
        f["progress"] = file->progress;
        if (file->localPath)
            f["localPath"] = file->localPath->toStdString();
        files.push_back(std::move(f));
    }
    Json s = Json::object();
    s["transferId"] = session.transferId.toStdString();
    s["direction"] = toString(session.direction);
    s["peerId"] = session.peerId.toStdString();
    s["status"] = toString(session.status);
    s["ending"] = session.ending == TransferEnding::cancelled    ? "cancelled"
                : session.ending == TransferEnding::unanswered ? "unanswered"
                                                               : "none";
    s["totalSize"] = session.totalSize();
    s["progress"] = session.overallProgress();
    s["files"] = std::move(files);
    return s;
}

Json sendResults(const FileTransferService::SendResults &results)
{
    Json list = Json::array();
    for (const auto &[deviceId, sent] : results)
        list.push_back(Json::object({{"deviceId", deviceId.toStdString()}, {"sent", sent}}));
    return Json::object({{"event", "send_result"}, {"results", list}});
}

QStringList textList(const Json &command, const char *key)
{
    QStringList texts;
    const auto it = command.find(key);
    if (it != command.end() && it->is_array())
        for (const Json &item : *it)
            if (item.is_string())
                texts << QString::fromStdString(item.get<std::string>());
    return texts;
}

QCoro::Task<void> sendAll(FileTransferService *transfers, QStringList deviceIds,
                          QList<TransferFilePtr> files)
{
    const FileTransferService::SendResults results =
        co_await transfers->sendFilesToMany(deviceIds, files);
    emitEvent(sendResults(results));
}

QCoro::Task<void> sendFolder(FolderZipper *zipper, FileTransferService *transfers,
                             QStringList deviceIds, QString folder)
{
    const Result<std::optional<TransferFilePtr>> zipped = co_await zipper->zipFolder(folder);
    if (!zipped || !zipped.value()) {
        Json e = event("zip_result");
        e["ok"] = false;
        e["error"] = zipped ? "no readable file" : zipped.error().toStdString();
        emitEvent(e);
        co_return;
    }
    Json e = event("zip_result");
    e["ok"] = true;
    e["path"] = zipped.value().value()->localPath->toStdString();
    e["size"] = zipped.value().value()->fileSize;
    emitEvent(e);
    const QList<TransferFilePtr> files{zipped.value().value()};
    const FileTransferService::SendResults results = co_await transfers->sendFilesToMany(deviceIds, files);
    emitEvent(sendResults(results));
}

// "IP アドレスで接続" without the screen: the outcome, and the device when one answered.
QCoro::Task<void> probe(NetworkScanner *scanner, QString address)
{
    const NetworkScanner::ProbeResult result = co_await scanner->probeAddress(address);
    static const char *const names[] = {"found", "invalidAddress", "ownAddress", "noAnswer", "notListening"};
    Json reply = Json::object({{"event", "probe"}, {"outcome", names[int(result.outcome)]}});
    if (result.device)
        reply["device"] = deviceJson(result.device->deviceId, result.device->deviceName, result.device->platform,
                                     result.device->address);
    emitEvent(reply);
}

QCoro::Task<void> quit(TarvexApp *root)
{
    co_await root->onWindowClose();
    emitEvent(event("bye"));
}

// Through the nearby-devices screen's own view model, as a user tapping the row would.
void Peer::pinPair(const QString &deviceId)
{
    if (!nearby)
        nearby = std::make_unique<NearbyDevicesScreenModel>(m_app->screenContext());
    PinPairingDialog *dialog = nearby->pair(deviceId);
    if (!dialog)
        return error(QStringLiteral("no discovered device %1").arg(deviceId));
    QObject::connect(dialog, &PinPairingDialog::progressed, dialog, [](const QString &phase, const QString &code) {
        Json e = event("pin_state");
        e["phase"] = phase.toStdString();
        if (!code.isEmpty())
            e["code"] = code.toStdString();
        emitEvent(e);
    });
    const QPointer<PinPairingDialog> shown(dialog);
    cancelPin = [shown] {
        if (shown)
            shown->cancel();
    };
}

// Clipboard commands; false when cmd is none of them.
bool Peer::handleClipboard(const QString &cmd, const Json &command)
{
    platform::Clipboard &clipboard = services().clipboardWatcher->clipboard();
    const auto text = [&](const char *key) { return jsonString(command, key).value_or(QString()); };
    if (cmd == QLatin1String("clip_set_text")) {
        // As if the user copied it in another application.
        const Status written = clipboard.writeText(text("text"));
        written ? reply("clip_set_text") : error(written.error());
    } else if (cmd == QLatin1String("clip_set_image")) {
        const Status written = clipboard.writeImage(QByteArray::fromBase64(text("png").toLatin1()));
        written ? reply("clip_set_image") : error(written.error());
    } else if (cmd == QLatin1String("clip_read")) {
        Json e = event("clipboard");
        const Result<std::optional<QString>> read = clipboard.readText();
        e["text"] = read.ok() && read.value() ? Json(read.value()->toStdString()) : Json();
        const Result<QByteArray> image = clipboard.readImage();
        e["imageSha256"] = image.ok() && !image.value().isEmpty() ? Json(sha256Hex(image.value())) : Json();
        emitEvent(e);
    } else if (cmd == QLatin1String("manual_sync")) {
        launch(manualSync(services().clipboardSyncService));
    } else if (cmd == QLatin1String("auto_sync")) {
        const Status stored =
            services().localDbService->setSetting(settings::kAutoSync, command.value("on", true));
        stored ? reply("auto_sync") : error(stored.error());
    } else if (cmd == QLatin1String("history")) {
        emitEvent(Json::object({{"event", "history"},
                                {"items", historyJson(services().clipboardRepository->history())}}));
    } else if (cmd == QLatin1String("lifecycle")) {
        const std::optional<platform::LifecycleState> state = lifecycleState(text("state"));
        if (!state)
            error(QStringLiteral("unknown lifecycle state \"%1\"").arg(text("state")));
        else {
            m_lifecycle.set(*state);
            reply("lifecycle");
        }
    } else {
        return false;
    }
    return true;
}

void Peer::watchTransfers(QObject *context)
{
    FileTransferService *transfers = services().fileTransferService;
    // The mode given by command answers for all devices; a device trusted to send is accepted
    // while it asks, as in the window.
    PairingRepository *pairing = services().pairingRepository;
    transfers->receivePolicy = [this, pairing](const QString &peerId) {
        return offerAnswer(receiveModeFrom(transferMode).value_or(ReceiveMode::ask), pairing->autoReceive(peerId));
    };
    QObject::connect(transfers, &FileTransferService::incomingRequests, context,
                     [](const TransferSessionPtr &session) {
                         Json e = event("transfer_request");
                         e["session"] = sessionJson(*session);
                         e["answer"] = "ask";
                         emitEvent(e);
                     });
    QObject::connect(transfers, &FileTransferService::incomingAutoAnswered, context,
                     [](const TransferSessionPtr &session, bool accepted) {
                         Json e = event("transfer_request");
                         e["session"] = sessionJson(*session);
                         e["answer"] = accepted ? "accept" : "reject";
                         emitEvent(e);
                     });
    QObject::connect(transfers, &FileTransferService::onIncomingCompleted, context,
                     [](const TransferSessionPtr &session) {
                         Json e = event("transfer_completed");
                         e["session"] = sessionJson(*session);
                         emitEvent(e);
                     });
    // One event per change of a transfer's status, not per chunk.
    QObject::connect(transfers, &FileTransferService::sessions, context,
                     [this](const QList<TransferSessionPtr> &all) {
                         for (const TransferSessionPtr &session : all) {
                             const std::string status = toString(session->status);
                             std::string &last = lastStatus[session->transferId];
                             if (last == status)
                                 continue;
                             last = status;
                             Json e = event("transfer_status");
                             e["transferId"] = session->transferId.toStdString();
                             e["direction"] = toString(session->direction);
                             e["status"] = status;
                             e["progress"] = session->overallProgress();
                             emitEvent(e);
                         }
                     });
}

QCoro::Task<void> cancelAndReply(FileTransferService *transfers, QString transferId)
{
    const bool cancelled = co_await transfers->cancelTransfer(transferId);
    emitEvent(Json::object({{"event", "cancel_transfer"}, {"transferId", transferId.toStdString()},
                            {"cancelled", cancelled}}));
}

bool Peer::handleTransfer(const QString &cmd, const Json &command)
{
    FileTransferService *transfers = services().fileTransferService;
    const QString transferId = jsonString(command, "transferId").value_or(QString());
    if (cmd == QLatin1String("send_files")) {
        launch(sendAll(transfers, textList(command, "deviceIds"), pickedFiles(textList(command, "paths"))));
    } else if (cmd == QLatin1String("send_folder")) {
        launch(sendFolder(&zipper, transfers, textList(command, "deviceIds"),
                          jsonString(command, "path").value_or(QString())));
    } else if (cmd == QLatin1String("transfer_mode")) {
        transferMode = jsonString(command, "mode").value_or(QStringLiteral("ask"));
        reply("transfer_mode");
    } else if (cmd == QLatin1String("accept_transfer")) {
        launch(transfers->acceptIncoming(transferId));
        reply("accept_transfer");
    } else if (cmd == QLatin1String("reject_transfer")) {
        launch(transfers->rejectIncoming(transferId));
        reply("reject_transfer");
    } else if (cmd == QLatin1String("cancel_transfer")) {
        launch(cancelAndReply(transfers, transferId));
    } else if (cmd == QLatin1String("device_settings")) {
        // Set what is given, then report what holds; as the device list's switches do.
        PairingRepository *pairing = services().pairingRepository;
        const QString deviceId = jsonString(command, "deviceId").value_or(QString());
        if (!deviceList)
            deviceList = std::make_unique<DeviceListScreenModel>(app().screenContext());
        if (const auto on = command.find("autoReceive"); on != command.end() && on->is_boolean())
            deviceList->setAutoReceive(deviceId, on->get<bool>());
        if (const auto on = command.find("clipboardSync"); on != command.end() && on->is_boolean())
            deviceList->setClipboardSync(deviceId, on->get<bool>());
        emitEvent(Json::object({{"event", "device_settings"}, {"deviceId", deviceId.toStdString()},
                                {"autoReceive", pairing->autoReceive(deviceId)},
                                {"clipboardSync", pairing->clipboardSync(deviceId)}}));
    } else if (cmd == QLatin1String("transfer_history")) {
        // The rows of the history screen, newest first.
        Json rows = Json::array();
        for (const TransferHistoryRow &row : history().entries().rows())
            rows.push_back(Json::object({{"fileName", row.fileName.toStdString()}, {"path", row.path.toStdString()},
                                         {"detail", row.detailLine.toStdString()}, {"outgoing", row.outgoing},
                                         {"missing", row.missing}}));
        emitEvent(Json::object({{"event", "transfer_history"}, {"entries", rows}}));
    } else if (cmd == QLatin1String("history_open")) {
        history().open(int(command.value("index", 0)));
        reply("history_open");
    } else if (cmd == QLatin1String("history_show")) {
        history().showInFolder(int(command.value("index", 0)));
        reply("history_show");
    } else if (cmd == QLatin1String("history_clear")) {
        history().clear();
        reply("history_clear");
    } else if (cmd == QLatin1String("sessions")) {
        Json list = Json::array();
        for (const TransferSessionPtr &session : transfers->allSessions())
            list.push_back(sessionJson(*session));
        emitEvent(Json::object({{"event", "sessions"}, {"sessions", list}}));
    } else if (cmd == QLatin1String("save_dir")) {
        emitEvent(Json::object({{"event", "save_dir"}, {"path", transfers->saveDir().toStdString()}}));
    } else {
        return false;
    }
    return true;
}

void Peer::handle(const Json &command)
{
    const QString cmd = jsonString(command, "cmd").value_or(QString());
    const auto text = [&](const char *key) { return jsonString(command, key).value_or(QString()); };
    if (handleTransfer(cmd, command) || handleClipboard(cmd, command))
        return;
    if (cmd == QLatin1String("rename")) {
        launch(services().deviceIdentity->setName(text("name")));
        reply("rename");
    } else if (cmd == QLatin1String("probe")) {
        launch(probe(services().networkScanner, text("address")));
    } else if (cmd == QLatin1String("diagnose")) {
        const ServiceProviders &app = services();
        const platform::Platform &host = m_app->platform();
        launch(diagnose(*app.networkScanner, *host.networkInterfaces, host.firewallRules,
                        app.connectionService->listeningPort()));
    } else if (cmd == QLatin1String("sweep")) {
        launch(services().networkScanner->startUdpUnicastScan());
        reply("sweep");
    } else if (cmd == QLatin1String("discovered")) {
        Json list = Json::array();
        for (const DiscoveredDevice &d : services().networkScanner->current())
            list.push_back(deviceJson(d.deviceId, d.deviceName, d.platform, d.address));
        emitEvent(Json::object({{"event", "discovered"}, {"devices", list}}));
    } else if (cmd == QLatin1String("nearby")) {
        if (!nearby)
            nearby = std::make_unique<NearbyDevicesScreenModel>(m_app->screenContext());
        Json list = Json::array();
        for (const DiscoveredDeviceRow &d : nearby->devices().rows())
            list.push_back(deviceJson(d.deviceId, d.deviceName, d.platform, d.address));
        emitEvent(Json::object({{"event", "nearby"}, {"devices", list}}));
    } else if (cmd == QLatin1String("approve_mode")) {
        approveMode = text("mode");
        reply("approve_mode");
    } else if (cmd == QLatin1String("pin_answer")) {
        const int id = command.value("requestId", 0);
        if (auto it = pendingAnswers.find(id); it != pendingAnswers.end()) {
            if (command.value("accept", false))
                it->second->approve();
            else
                it->second->refuse();
            pendingAnswers.erase(it);
        }
        reply("pin_answer");
    } else if (cmd == QLatin1String("pin_pair")) {
        pinPair(text("deviceId"));
    } else if (cmd == QLatin1String("pin_cancel")) {
        if (cancelPin)
            cancelPin();
        reply("pin_cancel");
    } else if (cmd == QLatin1String("paired")) {
        Json list = Json::array();
        for (const Device &d : services().pairingRepository->pairedDevices())
            list.push_back(deviceJson(d.deviceId, d.deviceName, d.platform, d.address));
        emitEvent(Json::object({{"event", "paired"}, {"devices", list}}));
    } else if (cmd == QLatin1String("connected")) {
        Json ids = Json::array();
        for (const QString &id : services().connectionService->connectedPeerIds())
            ids.push_back(id.toStdString());
        emitEvent(Json::object({{"event", "connected"}, {"deviceIds", ids}}));
    } else if (cmd == QLatin1String("remove")) {
        launch(removeDevice(services().pairingRepository, text("deviceId")));
    } else if (cmd == QLatin1String("qr_open")) {
        const std::optional<QrPayload> offer = m_app->pairingService().createPairingSession();
        if (!offer)
            return error(QStringLiteral("no usable IPv4 address for a QR offer"));
        emitEvent(Json::object({{"event", "qr"}, {"text", offer->encode().toStdString()},
                                {"sessionId", offer->sessionId.toStdString()}}));
    } else if (cmd == QLatin1String("qr_cancel")) {
        m_app->pairingService().cancel(text("sessionId"));
        reply("qr_cancel");
    } else if (cmd == QLatin1String("quit")) {
        launch(quit(&m_app->root()));
    } else {
        error(QStringLiteral("unknown command \"%1\"").arg(cmd));
    }
}

// Reads stdin line by line without blocking the event loop.
void readCommands(Peer *peer, QObject *context)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, context, [peer, notifier, buffer] {
        char chunk[65536];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            notifier->setEnabled(false); // stdin closed: keep serving until told to quit
            return;
        }
        buffer->append(chunk, got);
        qsizetype newline;
        while ((newline = buffer->indexOf('\n')) >= 0) {
            const QByteArray line = buffer->left(newline).trimmed();
            buffer->remove(0, newline + 1);
            if (line.isEmpty())
                continue;
            if (std::optional<Json> command = parseJsonObject(line))
                peer->handle(*command);
            else
                emitEvent(Json::object({{"event", "error"}, {"message", "not a JSON object"}}));
        }
    });
}

} // namespace

int main(int argc, char *argv[])
{
    tuneAllocatorForLargeMessages();
    const bool hasDisplay = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    // Chosen as the program chooses it: before the application object, which on GNOME gets
    // the X11 platform.
    platform::SystemClipboard system;
    if (hasDisplay)
        system = platform::chooseSystemClipboard();
    std::unique_ptr<QCoreApplication> application =
        hasDisplay ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvex"));
    const QStringList args = QCoreApplication::arguments();
    const qsizetype dataAt = args.indexOf(QStringLiteral("--data"));
    if (dataAt < 0 || dataAt + 1 >= args.size()) {
        std::fprintf(stderr, "usage: tarvex-peer --data DIR [--silence-ms N] [--opener PROGRAM]\n");
        return 2;
    }
    AppOptions options;
    if (const qsizetype openerAt = args.indexOf(QStringLiteral("--opener")); openerAt > 0)
        options.folderOpenerProgram = args.value(openerAt + 1);
    if (const qsizetype silenceAt = args.indexOf(QStringLiteral("--silence-ms")); silenceAt > 0) {
        const qint64 ms = args.value(silenceAt + 1).toLongLong();
        if (ms <= 0) {
            std::fprintf(stderr, "--silence-ms needs a positive number\n");
            return 2;
        }
        options.connections.peer.silenceLimit = std::chrono::milliseconds(ms);
        options.connections.peer.heartbeatPeriod = std::chrono::milliseconds(std::max<qint64>(ms / 3, 1));
    }
    // No keychain here: the store key lives in the key file under the data folder, beside the
    // boxes; received files go to its downloads folder.
    platform::MemorySecureStorage keychain(false);
    platform::LinuxDeviceInfo deviceInfo;
    const QString dataDir = QDir(args.at(dataAt + 1)).absolutePath();
    platform::FolderPaths paths(dataDir);
    paths.setDocumentsDir(dataDir);
    paths.setApplicationSupportDir(dataDir);
    // Without a window, "destroying the window" ends the program.
    platform::HeadlessWindowControl window(platform::HeadlessWindowControl::OnDestroy::exitProgram);
    platform::QtNetworkInterfaces interfaces;
    platform::AvahiDnsSd dnsSd;
    platform::ScriptedLifecycle lifecycle;
    std::unique_ptr<platform::Clipboard> clipboard;
    QString clipboardKind = QStringLiteral("memory");
    if (hasDisplay) {
        platform::finishSystemClipboard(system);
        clipboard = std::move(system.clipboard);
        switch (system.path) {
        case platform::SystemClipboard::Path::dataControl:
            clipboardKind = QStringLiteral("data-control");
            break;
        case platform::SystemClipboard::Path::xwayland:
            clipboardKind = QStringLiteral("xwayland");
            break;
        case platform::SystemClipboard::Path::qt:
            clipboardKind = QStringLiteral("system");
            break;
        }
    } else {
        clipboard = std::make_unique<platform::MemoryClipboard>();
    }
    platform::NftFirewallRules firewallRules;
    platform::Platform platform{&keychain, &deviceInfo, &paths,      &window,
                                &lifecycle, &dnsSd,     &interfaces, clipboard.get()};
    platform.firewallRules = &firewallRules;

    std::shared_ptr<Application> app;
    std::unique_ptr<Peer> peer;
    QObject context;
    auto start = [&]() -> QCoro::Task<void> {
        auto started = co_await Application::main(platform, nullptr, options);
        if (!started) {
            std::fprintf(stderr, "tarvex-peer could not start: %s\n", qPrintable(started.error()));
            QCoreApplication::exit(1);
            co_return;
        }
        app = started.value();
        peer = std::make_unique<Peer>(app, lifecycle, paths);
        Peer *p = peer.get();
        p->watchTransfers(&context);
        ConnectionService *connections = app->providers().connectionService;
        connections->onPinApproval = [p](QString code, QString name, std::shared_ptr<PinQuestion> question) {
            return askApproval(p, code, name, std::move(question));
        };
        QObject::connect(connections, &ConnectionService::connectedPeers, &context, [](const QStringList &ids) {
            Json list = Json::array();
            for (const QString &id : ids)
                list.push_back(id.toStdString());
            emitEvent(Json::object({{"event", "connected_peers"}, {"deviceIds", list}}));
        });
        QObject::connect(connections, &ConnectionService::devicePaired, &context, [](const Device &d) {
            emitEvent(Json::object({{"event", "device_paired"}, {"deviceId", d.deviceId.toStdString()},
                                    {"deviceName", d.deviceName.toStdString()}}));
        });
        QObject::connect(app->providers().clipboardWatcher, &ClipboardWatcher::changes, &context,
                         [](const ClipboardChange &change) {
                             emitEvent(Json::object({{"event", "clipboard_change"},
                                                     {"contentType", change.contentType.toStdString()}}));
                         });
        QObject::connect(app->providers().clipboardSyncService, &ClipboardSyncService::remoteHandled,
                         &context, [] { emitEvent(event("remote_clipboard")); });
        readCommands(p, &context);
        const DeviceIdentity &identity = *app->providers().deviceIdentity;
        emitEvent(Json::object({{"event", "ready"}, {"deviceId", identity.deviceId().toStdString()},
                                {"deviceName", identity.deviceName().toStdString()},
                                {"platform", platform::kPlatformWord},
                                {"clipboard", clipboardKind.toStdString()},
                                {"qtPlatform", QGuiApplication::platformName().toStdString()}}));
    };
    // Started from inside the event loop, so that a failed start-up's exit(1) ends the loop
    // even when it fails before the first wait.
    QTimer::singleShot(0, &context, [&] { launch(start()); });
    const int status = QCoreApplication::exec();
    peer.reset();
    app.reset();
    return status;
}
