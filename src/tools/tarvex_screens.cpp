// tarvex-screens OUTDIR: renders every screen built so far, in light and dark, at the default
// window size, with sample data (paired devices, one of them connected for real through a
// second device in this process), into PNG files, so the application can be seen without a
// desktop. Runs offscreen.

#include "app/main.h"
#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/pairing/presentation/nearby_devices_screen.h"
#include "features/pairing/presentation/pin_confirm_dialog.h"
#include "features/transfer/data/transfer_history.h"
#include "features/transfer/data/transfer_journal.h"
#include "features/transfer/presentation/receive_listener.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_clipboard.h"
#include "platform/memory/memory_desktop.h"
#include "platform/memory/memory_secure_storage.h"
#include "platform/memory/memory_status_icon.h"
#include "platform/memory/scripted_lifecycle.h"
#include "platform/qt/quick_window_control.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "shared/models/wire_types.h"
#include "tools/loopback_devices.h"
#include "util/async.h"
#include "util/json.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>

#include <cstdio>
#include <functional>

using namespace tarvex;

namespace {

constexpr QSize kWindowSize(480, 760);
constexpr QSize kMinimumSize(400, 600); // the window's own minimum

// A second device in this process: paired with the application and connected to it.
struct SamplePeer
{
    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo info{QStringLiteral("Pixel 8")};
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, info};
    CryptoService crypto;
    std::unique_ptr<ConnectionService> service;
};

QCoro::Task<void> settle(int ms)
{
    co_await sleepFor(std::chrono::milliseconds(ms));
}

void spin(int ms)
{
    QCoro::waitFor(settle(ms));
}

bool save(QQuickView &view, const QString &folder, const QString &name)
{
    spin(400); // transitions and the first frames
    const QImage image = view.grabWindow();
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    const bool written = image.save(path);
    std::printf("%s %s\n", written ? "wrote" : "FAILED", qPrintable(path));
    return written;
}

QCoro::Task<bool> connectSample(Application &app, SamplePeer &peer)
{
    if (!(co_await peer.store.init()) || !(co_await peer.identity.init()))
        co_return false;
    ConnectionServiceConfig config;
    config.listenAddress = QHostAddress::LocalHost;
    config.listenPort = 0;
    peer.service = std::make_unique<ConnectionService>(peer.crypto, peer.identity, config);
    if (!peer.service->start())
        co_return false;
    const QString key = peer.crypto.generateSessionKey();
    const DeviceIdentity &own = *app.providers().deviceIdentity;
    const Device appOnPeer{own.deviceId(), own.deviceName(), QStringLiteral("linux"),
                           QStringLiteral("127.0.0.1"),
                           app.providers().connectionService->listeningPort(), key,
                           QDateTime::currentDateTime()};
    const Device peerOnApp{peer.identity.deviceId(), QStringLiteral("Pixel 8"), QStringLiteral("android"),
                           QStringLiteral("127.0.0.1"), peer.service->listeningPort(), key,
                           QDateTime::currentDateTime()};
    peer.service->deviceLookup = [appOnPeer](const QString &id) -> std::optional<Device> {
        return id == appOnPeer.deviceId ? std::optional(appOnPeer) : std::nullopt;
    };
    if (!app.providers().pairingRepository->save(peerOnApp))
        co_return false;
    co_return co_await peer.service->reconnect(appOnPeer);
}

// A picture as a peer's screenshot might be: a gradient with a few shapes.
QByteArray samplePng()
{
    QImage image(360, 200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 360, 200);
    sky.setColorAt(0, QColor(0x25, 0x63, 0xEB));
    sky.setColorAt(1, QColor(0x93, 0xC5, 0xFD));
    painter.fillRect(image.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFD, 0xE6, 0x8A));
    painter.drawEllipse(QPointF(280, 60), 30, 30);
    painter.setBrush(QColor(0x16, 0x65, 0x34));
    painter.drawPolygon(QPolygonF({QPointF(0, 200), QPointF(120, 90), QPointF(230, 200)}));
    painter.setBrush(QColor(0x15, 0x80, 0x3D));
    painter.drawPolygon(QPolygonF({QPointF(140, 200), QPointF(260, 110), QPointF(360, 200)}));
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The clipboard screen empty, then with texts, a URL and a picture from this device and peers.
using SizedShots = std::function<void(const QString &name, std::initializer_list<QSize> sizes)>;

void clipboardShots(Application &app, QQuickView &view, const std::function<void(const QString &)> &shot,
                    const SizedShots &sizedShots)
{
    AppRouter &router = app.router();
    ClipboardRepository &history = *app.providers().clipboardRepository;
    (void)QCoro::waitFor(history.clear());
    router.push(AppRouter::kClipboard);
    shot(QStringLiteral("clipboard-empty"));
    sizedShots(QStringLiteral("clipboard-empty"), {kMinimumSize, QSize(1280, 800)});
    const QDateTime start = QDateTime::currentDateTime();
    const struct
    {
        const char *type;
        QByteArray content;
        const char *source;
    } items[] = {
        {"text", QByteArrayLiteral("Wi-Fi パスワード: tarvex-guest-2024"), "書斎のデスクトップ PC"},
        {"image", samplePng().toBase64(), "Pixel 8"},
        {"url", QByteArrayLiteral("https://www.example.com/articles/2024/sharing-the-clipboard-between-devices"), nullptr},
        {"text", QByteArrayLiteral("会議は 15:00 から 3 階の大会議室で行います。資料は前日までに共有フォルダへアップロードしてください。参加できない方は事前にご連絡ください。"), "Pixel 8"},
        {"text", QByteArrayLiteral("明日の打ち合わせの件、了解しました"), nullptr},
    };
    int second = 0;
    for (const auto &item : items) {
        const bool image = QLatin1String(item.type) == QLatin1String("image");
        (void)QCoro::waitFor(history.save(ClipboardItem{
            QUuid::createUuid().toString(QUuid::WithoutBraces), QString::fromLatin1(item.type), item.content,
            image ? std::optional(QStringLiteral("image/png")) : std::nullopt,
            item.source ? std::optional(QString::fromUtf8(item.source)) : std::nullopt, start.addSecs(++second)}));
    }
    shot(QStringLiteral("clipboard"));
    sizedShots(QStringLiteral("clipboard"), {kMinimumSize, QSize(1280, 800)});
    if (auto *clear = view.contentItem()->findChild<QObject *>(QStringLiteral("clearDialog"))) {
        QMetaObject::invokeMethod(clear, "open");
        shot(QStringLiteral("clipboard-clear"));
        QMetaObject::invokeMethod(clear, "close");
        spin(300);
    }
    router.back();
}

// A reception that an earlier run left at 40 %: it comes back waiting for its sender, with the
// button that takes it off the list.
void leaveUnfinishedReception(platform::FolderPaths &paths)
{
    const QString transferId = QStringLiteral("5b0c2f4e-1d3a-4c6b-8e9f-0a1b2c3d4e5f");
    const QString fileId = QStringLiteral("9c8b7a6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d");
    auto file = std::make_shared<TransferFile>(fileId, QStringLiteral("会議の録画.mp4"), 50'000'000,
                                               QStringLiteral("video/mp4"), std::nullopt, std::nullopt);
    transfer::TransferRecord record;
    record.session = std::make_shared<TransferSession>(transferId, TransferDirection::receive,
                                                       QList<TransferFilePtr>{file}, QStringLiteral("b-desk"),
                                                       TransferStatus::transferring);
    record.saveRoot = paths.downloadsDir();
    QDir().mkpath(record.saveRoot);
    if (QFile partFile(record.partPath(*file)); partFile.open(QIODevice::WriteOnly))
        partFile.resize(20'000'000);
    transfer::TransferJournal(QDir(paths.applicationSupportDir()).filePath(QStringLiteral("transfers")))
        .save(record);
}

// Files sent and received in earlier runs: two still where they were saved, one deleted since.
void leaveHistory(platform::FolderPaths &paths)
{
    transfer::TransferHistory history(QDir(paths.applicationSupportDir()).filePath(QStringLiteral("transfer_history.json")));
    const QDateTime at = QDateTime::fromString(QStringLiteral("2027-01-04T09:30:00Z"), Qt::ISODate);
    struct Sample
    {
        const char *transferId, *name, *peerId, *peerName;
        TransferDirection direction;
        qint64 size;
        bool kept;
    };
    const Sample samples[] = {
        {"h1", "見積書_2027年1月.pdf", "b-desk", "書斎のデスクトップ PC", TransferDirection::receive, 1'240'000, true},
        {"h2", "IMG_1988.HEIC", "a-iphone", "iPhone 15", TransferDirection::receive, 3'900'000, false},
        {"h3", "旅行の写真.zip", "a-iphone", "iPhone 15", TransferDirection::send, 48'300'000, true},
    };
    int minutes = 0;
    for (const Sample &s : samples) {
        const QString path = paths.filePath(QStringLiteral("history/") + QString::fromUtf8(s.name));
        if (s.kept) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            if (QFile file(path); file.open(QIODevice::WriteOnly))
                file.resize(s.size);
        }
        history.add({QString::fromUtf8(s.transferId), s.direction, QString::fromUtf8(s.name), path,
                     QString::fromUtf8(s.peerId), QString::fromUtf8(s.peerName), s.size, at.addSecs(60 * minutes++)});
    }
}

int render(const QString &folder, bool dark)
{
    const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo(QStringLiteral("Studio の MacBook"));
    platform::FolderPaths paths;
    platform::ScriptedLifecycle lifecycle;
    platform::FixedNetworkInterfaces interfaces;
    platform::MemoryClipboard clipboard;
    platform::PresetFolderPicker picker;
    platform::RecordingUrlOpener opener;
    platform::FixedColorScheme scheme(dark);
    QQuickView view;
    view.resize(kWindowSize);
    view.show();
    platform::QuickWindowControl control(&view);
    AppOptions options;
    options.connections.listenAddress = QHostAddress::LocalHost;
    options.connections.listenPort = 0;
    options.discovery.udpPort = freeUdpPort(); // sample devices announce themselves to it
    interfaces.setInterfaces({{QStringLiteral("en0"), {QStringLiteral("192.168.1.23")}}});
    // A desktop with a status area: the settings show the background and login choices.
    platform::MemoryStatusIcon statusIcon;
    platform::MemoryAutostart autostart;
    const platform::Platform platform{&keychain,  &deviceInfo, &paths,   &control, &lifecycle,
                                      nullptr,    &interfaces, &clipboard, &picker, &opener, &scheme,
                                      &statusIcon, nullptr,    &autostart};
    leaveUnfinishedReception(paths);
    leaveHistory(paths);
    auto started = QCoro::waitFor(Application::main(platform, &view, options));
    if (!started) {
        std::fprintf(stderr, "could not start: %s\n", qPrintable(started.error()));
        return 1;
    }
    Application &app = *started.value();
    AppRouter &router = app.router();
    int failures = 0;
    const auto shot = [&](const QString &name) { failures += save(view, folder, name + suffix) ? 0 : 1; };
    // The same screen at the window's minimum size and on larger screens.
    const auto sizedShots = [&](const QString &name, std::initializer_list<QSize> sizes) {
        for (const QSize &size : sizes) {
            view.resize(size);
            shot(name + QStringLiteral("-%1x%2").arg(size.width()).arg(size.height()));
        }
        view.resize(kWindowSize);
        spin(200);
    };

    shot(QStringLiteral("onboarding-1"));
    router.currentViewModel()->setProperty("page", 2);
    shot(QStringLiteral("onboarding-3"));

    router.goHome();
    shot(QStringLiteral("home-empty"));
    for (const auto &[id, name, os] : {std::tuple{"a-iphone", "iPhone 15", "ios"},
                                       std::tuple{"b-desk", "書斎のデスクトップ PC", "windows"},
                                       std::tuple{"c-tv", "リビングのテレビ", "tizen"}}) {
        (void)app.providers().pairingRepository->save(
            Device{QString::fromUtf8(id), QString::fromUtf8(name), QString::fromUtf8(os),
                   QStringLiteral("192.168.1.20"), wire::kPeerPort, QString(),
                   QDateTime::currentDateTime()});
    }
    SamplePeer peer;
    if (!QCoro::waitFor(connectSample(app, peer)))
        std::fprintf(stderr, "the sample peer did not connect\n");
    shot(QStringLiteral("home"));
    sizedShots(QStringLiteral("home"), {kMinimumSize, QSize(1280, 800), QSize(1920, 1080)});

    QObject *rename = view.rootObject()->findChild<QObject *>(QStringLiteral("renameDialog"));
    if (rename)
        QMetaObject::invokeMethod(rename, "open");
    shot(QStringLiteral("home-rename"));
    sizedShots(QStringLiteral("home-rename"), {kMinimumSize});
    if (rename)
        QMetaObject::invokeMethod(rename, "close");

    launch([](AppRouter *r) -> QCoro::Task<void> {
        co_await showPinApprovalDialog(r, QStringLiteral("Pixel 8"), QStringLiteral("482913"));
    }(&router));
    shot(QStringLiteral("pin-approval"));
    if (auto *dialog = view.contentItem()->findChild<QObject *>(QStringLiteral("pinApprovalDialog")))
        QMetaObject::invokeMethod(dialog, "close");

    router.push(AppRouter::kSettings);
    shot(QStringLiteral("settings"));
    sizedShots(QStringLiteral("settings"), {kMinimumSize, QSize(1280, 800)});
    picker.answer = paths.filePath(QStringLiteral("受信フォルダ/存在しない"));
    router.currentViewModel()->metaObject()->invokeMethod(router.currentViewModel(), "pickFolder");
    shot(QStringLiteral("settings-custom-missing"));
    router.back();
    clipboardShots(app, view, shot, sizedShots);

    router.push(AppRouter::kPairing);
    shot(QStringLiteral("qr-display"));
    router.back();
    router.push(AppRouter::kPairingScan);
    shot(QStringLiteral("qr-scan"));
    router.back();
    router.push(AppRouter::kPairingNearby);
    shot(QStringLiteral("nearby-empty"));
    announceDevice(options.discovery.udpPort, QStringLiteral("n-pixel"), QStringLiteral("Pixel 9 Pro"),
                   QStringLiteral("android"));
    announceDevice(options.discovery.udpPort, QStringLiteral("n-note"), QStringLiteral("仕事用の ThinkPad X1 Carbon"),
                   QStringLiteral("windows"));
    spin(200);
    shot(QStringLiteral("nearby"));
    if (auto *nearby = qobject_cast<NearbyDevicesScreenModel *>(router.currentViewModel())) {
        // A pairing waiting for the other side's approval, its code on screen.
        auto states = std::make_shared<PinPairingStates>();
        states->add({PinPairingPhase::awaitingApproval, QStringLiteral("482913")});
        auto *dialog = new PinPairingDialog(QStringLiteral("Pixel 9 Pro"), {states, [] {}}, nearby);
        Q_EMIT nearby->pinPairingOpened(dialog);
        shot(QStringLiteral("nearby-pin"));
        dialog->cancel();
        spin(300);
        // "IP アドレスで接続" with what it says to text that is no address.
        if (QObject *address = view.contentItem()->findChild<QObject *>(QStringLiteral("addressDialog"))) {
            QMetaObject::invokeMethod(address, "open");
            spin(300);
            nearby->connectByAddress(QStringLiteral("192.168.1"));
            shot(QStringLiteral("nearby-address"));
            QMetaObject::invokeMethod(address, "close");
            spin(300);
        }
    }
    router.push(AppRouter::kPairingDiagnosis);
    shot(QStringLiteral("diagnosis"));
    router.goHome();
    router.push(AppRouter::kDevices);
    shot(QStringLiteral("devices"));
    sizedShots(QStringLiteral("devices"), {kMinimumSize});
    router.goHome();
    router.push(AppRouter::kTransfer);
    shot(QStringLiteral("transfer-empty"));
    if (auto *transfer = qobject_cast<TransferScreenModel *>(router.currentViewModel())) {
        // Files dropped from the desktop, the connected sample device chosen, then sent: the
        // offer waits for the other side's answer.
        QList<QUrl> dropped;
        for (const auto &[name, size] : {std::pair{"企画書_最終版.pdf", 2'400'000}, std::pair{"IMG_2041.JPG", 5'300'000},
                                         std::pair{"notes.txt", 1'200}}) {
            QFile file(paths.filePath(QStringLiteral("samples/") + QString::fromUtf8(name)));
            QDir().mkpath(QFileInfo(file).absolutePath());
            if (file.open(QIODevice::WriteOnly))
                file.resize(size);
            dropped << QUrl::fromLocalFile(file.fileName());
        }
        // A large folder dropped first: zipped before it can be sent, with "キャンセル" meanwhile.
        const QString album = paths.filePath(QStringLiteral("samples/旅行の写真"));
        QDir().mkpath(album);
        QFile video(album + QStringLiteral("/video.mov"));
        if (video.open(QIODevice::WriteOnly))
            video.resize(qint64(8) << 30); // sparse: zipping takes long enough to be seen
        video.close();
        transfer->drop({QUrl::fromLocalFile(album)});
        shot(QStringLiteral("transfer-zipping"));
        transfer->cancelZipping();
        spin(200);
        app.notices().dismiss(); // its notice is not what the next pictures show
        transfer->drop(dropped);
        spin(200);
        for (const TargetChipRow &row : transfer->targets().rows())
            if (!row.selected)
                transfer->toggleTarget(row.deviceId);
        shot(QStringLiteral("transfer"));
        sizedShots(QStringLiteral("transfer"), {kMinimumSize, QSize(1280, 800)});
        transfer->send();
        shot(QStringLiteral("transfer-sending"));
        // Down to the progress list: the reception an earlier run left waits for its sender.
        if (auto *scroll = view.rootObject()->findChild<QObject *>(QStringLiteral("transferScroll"))) {
            const qreal end = scroll->property("contentHeight").toReal() - scroll->property("height").toReal();
            scroll->setProperty("contentY", std::max<qreal>(0, end));
        }
        shot(QStringLiteral("transfer-progress"));
        // A thousand files handed over at once: they scroll in a box of their own.
        QList<QUrl> many;
        for (int i = 0; i < 1000; ++i) {
            QFile file(paths.filePath(QStringLiteral("samples/many/scan_%1.png").arg(i, 4, 10, QLatin1Char('0'))));
            QDir().mkpath(QFileInfo(file).absolutePath());
            if (file.open(QIODevice::WriteOnly))
                file.resize(120'000);
            many << QUrl::fromLocalFile(file.fileName());
        }
        transfer->drop(many);
        spin(200);
        if (auto *scroll = view.rootObject()->findChild<QObject *>(QStringLiteral("transferScroll")))
            scroll->setProperty("contentY", 240);
        shot(QStringLiteral("transfer-many"));
        transfer->openHistory();
        shot(QStringLiteral("transfer-history"));
        sizedShots(QStringLiteral("transfer-history"), {kMinimumSize});
        router.back();
    }
    {
        QList<TransferFilePtr> offered;
        for (int i = 0; i < 7; ++i)
            offered << std::make_shared<TransferFile>(QStringLiteral("f%1").arg(i),
                                                      QStringLiteral("旅行の写真_%1.jpg").arg(i + 1),
                                                      1'800'000 + i * 90'000, QStringLiteral("image/jpeg"),
                                                      std::nullopt, std::nullopt);
        const TransferSession session(QStringLiteral("t-sample"), TransferDirection::receive, offered,
                                      QStringLiteral("b-desk"), TransferStatus::pending);
        ReceiveRequest request(session, QStringLiteral("書斎のデスクトップ PC"));
        Q_EMIT app.receiver().receiveRequested(&request);
        shot(QStringLiteral("receive-dialog"));
        if (auto *dialog = view.contentItem()->findChild<QObject *>(QStringLiteral("receiveDialog")))
            QMetaObject::invokeMethod(dialog, "close");
        spin(300);
    }
    router.goHome();
    router.push(QStringLiteral("/nowhere"));
    shot(QStringLiteral("error"));

    QCoro::waitFor(app.root().onWindowClose());
    if (peer.service)
        QCoro::waitFor(peer.service->dispose());
    return failures;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarvex"));
    QGuiApplication::setFont(QFont(QStringLiteral("Noto Sans CJK JP")));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarvex-screens OUTDIR\n");
        return 2;
    }
    const QString folder = QDir(args.at(1)).absolutePath();
    QDir().mkpath(folder);
    return render(folder, false) + render(folder, true) == 0 ? 0 : 1;
}
