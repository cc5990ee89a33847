#include "core/notices/notices.h"
#include "core/theme/app_theme.h"
#include "tools/loopback_devices.h"
#include "features/pairing/data/network_scanner.h"
#include "features/pairing/domain/pairing_repository.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "features/pairing/presentation/qr_display_screen.h"
#include "screens/screen_harness.h"
#include "shared/providers/app_providers.h"
#include "shared/services/device_identity.h"
#include "support/net_util.h"
#include "support/node.h"

#include <QQuickItem>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <zbar.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace zbar; // its C interface is declared in this namespace for C++
using namespace std::chrono_literals;

namespace {

// What a phone's camera would read from the window: every QR code in the item's area.
QStringList decodeQr(QQuickView &view, QQuickItem *item)
{
    const QPointF origin = item->mapToScene(QPointF(0, 0));
    const qreal ratio = view.effectiveDevicePixelRatio();
    const QImage grey = view.grabWindow()
                            .copy(QRectF(origin * ratio, item->size() * ratio).toRect())
                            .convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char *>(grey.constScanLine(y)), grey.width());
    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1); // the bytes as sent
    zbar_image_t *image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(image, pixels.constData(), unsigned(pixels.size()), nullptr);
    QStringList texts;
    if (zbar_scan_image(scanner, image) > 0) {
        for (const zbar_symbol_t *symbol = zbar_image_first_symbol(image); symbol;
             symbol = zbar_symbol_next(symbol))
            texts << QString::fromUtf8(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol)));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return texts;
}

// A phone that scanned an offer: its hello, then the sealed PAIR_ACCEPT when the offer holds.
bool scanAndPair(quint16 port, const QrPayload &offer, const char *deviceId)
{
    RawPeer phone(port);
    phone.writePlain(Json::object({{"type", "HELLO"}, {"deviceId", deviceId}, {"deviceName", "Phone"},
                                   {"platform", "android"}, {"mode", "pair"},
                                   {"sessionId", offer.sessionId.toStdString()}}));
    const std::optional<Json> accept = phone.readSealed(offer.sessionKey, 3000);
    return accept && accept->value("type", "") == "PAIR_ACCEPT";
}

// The app, with its discovery on a known port and its PIN pairings dialled towards node.
struct NearbyFixture
{
    Node desk{QStringLiteral("Desk")};
    quint16 udpPort = freeUdpPort();
    ScreenHarness ui;
    QString code; // the code desk's user was asked to compare
    std::shared_ptr<OneShot<bool>> answer = std::make_shared<OneShot<bool>>();
    int answered = 0; // answers that reached desk's connection service

    bool start()
    {
        AppOptions options;
        options.connections.peerPort = desk.port();
        options.discovery.udpPort = udpPort;
        if (!ui.start(options))
            return false;
        desk.service->onPinApproval = [this](QString asked, QString, std::shared_ptr<PinQuestion>) -> QCoro::Task<bool> {
            code = asked;
            const std::shared_ptr<OneShot<bool>> asking = answer;
            const bool approved = co_await asking->wait();
            ++answered;
            co_return approved;
        };
        ui.router().push(AppRouter::kPairingNearby);
        announceDevice(udpPort, desk.id(), desk.identity.deviceName(), QStringLiteral("windows"));
        return ui.waitUntil([&] { return ui.text(QStringLiteral("nearbyName")) == QStringLiteral("Desk"); });
    }
};

} // namespace

// The code on screen reads back as the offer's exact text; a phone that scans it pairs and is
// announced. Leaving withdraws the offer, and opening again makes a new one.
TEST(QrDisplayTest, CodeReadsAsTheOfferAndLeavingWithdrawsIt)
{
    ScreenHarness ui(QStringLiteral("Studio の MacBook"));
    ui.interfaces.setInterfaces({{QStringLiteral("if"), {QStringLiteral("10.0.0.5")}}});
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ui.router().push(AppRouter::kPairing);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("qrCode")); }));
    auto *screen = qobject_cast<QrDisplayScreenModel *>(ui.router().currentViewModel());
    ASSERT_TRUE(screen && screen->offer());
    const QrPayload first = *screen->offer();
    const quint16 port = ui.app().providers().connectionService->listeningPort();
    ASSERT_TRUE(ui.settle()); // the page's entrance
    EXPECT_EQ(decodeQr(ui.view(), ui.find(QStringLiteral("qrCard"))), QStringList{first.encode()});
    EXPECT_EQ(ui.find(QStringLiteral("qrCard"))->width(), 240);
    EXPECT_EQ(ui.text(QStringLiteral("qrAddress")), QStringLiteral("10.0.0.5 : %1").arg(port));

    ASSERT_TRUE(scanAndPair(port, first, "phone-1"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().isVisible(); }));
    EXPECT_EQ(ui.app().notices().text(), QStringLiteral("ペアリングが完了しました"));
    EXPECT_EQ(ui.location(), QStringLiteral("/pairing")); // the screen stays

    ui.router().back();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/"); }));
    EXPECT_FALSE(scanAndPair(port, first, "phone-2"));
    ui.router().push(AppRouter::kPairing);
    ASSERT_TRUE(ui.waitUntil([&] {
        auto *again = qobject_cast<QrDisplayScreenModel *>(ui.router().currentViewModel());
        return again && again->offer();
    }));
    const QrPayload second = *qobject_cast<QrDisplayScreenModel *>(ui.router().currentViewModel())->offer();
    EXPECT_NE(second.sessionId, first.sessionId);
    EXPECT_NE(second.sessionKey, first.sessionKey);
    QTest::qWait(100);
    EXPECT_EQ(ui.app().providers().pairingRepository->pairedDevices().size(), 1u);

    // Without a usable address there is no offer, only the advice.
    ui.router().back();
    ui.interfaces.setInterfaces({});
    ui.router().push(AppRouter::kPairing);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("qrNoAddress")) && !ui.isShown(QStringLiteral("qrCode")); }));
    EXPECT_EQ(ui.text(QStringLiteral("qrNoAddress")), QStringLiteral("Wi-Fi に接続されているか確認してください。"));

    // Scanning is left to the phone application: that screen only says so.
    ui.router().push(AppRouter::kPairingScan);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("qrScanNotice")); }));
    EXPECT_EQ(ui.text(QStringLiteral("qrScanNotice")),
              QStringLiteral("QRスキャンはモバイルアプリのみ対応しています。\nスマホにTarvexをインストールしてご利用ください。"));
}

// A discovered device is listed and paired from its row; once paired it leaves the list and
// the device list follows its connection; renamed and removed there, it is listed again.
TEST(NearbyTest, PairFromTheListThenManageTheDevice)
{
    NearbyFixture f;
    ASSERT_TRUE(f.start());
    ScreenHarness &ui = f.ui;
    EXPECT_EQ(ui.text(QStringLiteral("nearbySubtitle")), QStringLiteral("windows · 127.0.0.1"));
    EXPECT_EQ(ui.find(QStringLiteral("platformIcon"))->property("name").toString(), QStringLiteral("computer"));
    EXPECT_FALSE(ui.isShown(QStringLiteral("nearbyEmpty")));

    ASSERT_TRUE(ui.click(QStringLiteral("nearbyRow0")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pinPairingDialog")); }));
    ASSERT_TRUE(ui.waitUntil([&] { return !f.code.isEmpty() && ui.isShown(QStringLiteral("pinPairingCode")); }));
    EXPECT_EQ(ui.text(QStringLiteral("pinPairingCode")), f.code); // the same six digits on both sides
    EXPECT_EQ(ui.findObject(QStringLiteral("pinPairingDialog"))->property("title").toString(),
              QStringLiteral("番号を確認してください"));
    f.answer->complete(true);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/") && ui.router().depth() == 1; }));
    EXPECT_EQ(ui.app().notices().text(), QStringLiteral("ペアリングが完了しました"));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("pinPairingDialog")); }));

    // Paired: no longer offered, while discovery still sees it.
    ui.router().push(AppRouter::kPairingNearby);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("nearbyEmpty")); }));
    EXPECT_EQ(ui.app().providers().networkScanner->current().size(), 1u);

    ui.router().push(AppRouter::kDevices);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("deviceListName")) == QStringLiteral("Desk"); }));
    EXPECT_EQ(ui.text(QStringLiteral("deviceListSubtitle")), QStringLiteral("linux ・ 127.0.0.1"));
    const auto dot = [&] { return ui.dotState(QStringLiteral("stateDot")); };
    EXPECT_EQ(dot(), QStringLiteral("connected"));
    // The other side registers once it has the confirmation, a moment after this one.
    ASSERT_TRUE(ui.waitUntil([&] { return f.desk.service->isConnected(ui.app().providers().deviceIdentity->deviceId()); }));
    await(f.desk.service->closeAll());
    ASSERT_TRUE(ui.waitUntil([&] { return dot() == QStringLiteral("disconnected"); }));

    // Rename: trimmed; spaces only change nothing.
    const auto renameTo = [&](const QString &text) {
        EXPECT_TRUE(ui.click(QStringLiteral("deviceMenuButton0")));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("renameItem0")); }));
        EXPECT_TRUE(ui.click(QStringLiteral("renameItem0")));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("renameDialog")); }));
        EXPECT_TRUE(ui.settle()); // the dialog's entrance
        EXPECT_LE(ui.sceneRect(QStringLiteral("renameField")).bottom(), ui.sceneRect(QStringLiteral("renameSave")).top());
        ui.typeText(QStringLiteral("renameField"), text);
        EXPECT_TRUE(ui.click(QStringLiteral("renameSave")));
        EXPECT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("renameDialog")); }));
    };
    renameTo(QStringLiteral("  書斎の PC  "));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("deviceListName")) == QStringLiteral("書斎の PC"); }));
    renameTo(QStringLiteral("   "));
    QTest::qWait(100);
    EXPECT_EQ(ui.app().providers().pairingRepository->pairedDevices().at(0).deviceName, QStringLiteral("書斎の PC"));

    // Removal asks first; cancel keeps the device, confirm removes it and ends the connection.
    ASSERT_TRUE(await(f.desk.service->reconnect(
        {ui.app().providers().deviceIdentity->deviceId(), QStringLiteral("App"), QStringLiteral("linux"),
         QStringLiteral("127.0.0.1"), ui.app().providers().connectionService->listeningPort(),
         f.desk.paired.at(0).sessionKey, QDateTime::currentDateTime()})));
    ASSERT_TRUE(ui.waitUntil([&] { return dot() == QStringLiteral("connected"); }));
    const auto askRemoval = [&] {
        EXPECT_TRUE(ui.click(QStringLiteral("deviceMenuButton0")));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("deleteItem0")); }));
        EXPECT_TRUE(ui.click(QStringLiteral("deleteItem0")));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("removeDialog")); }));
        // Removal is local: the dialog says that the other side must remove this device too.
        EXPECT_EQ(ui.text(QStringLiteral("removeOtherSide")), QStringLiteral("相手のデバイスでも、このデバイスを削除してください。"));
    };
    askRemoval();
    ASSERT_TRUE(ui.click(QStringLiteral("removeCancel")));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("removeDialog")); }));
    EXPECT_EQ(ui.app().providers().pairingRepository->pairedDevices().size(), 1u);
    askRemoval();
    ASSERT_TRUE(ui.click(QStringLiteral("removeConfirm")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("devicesEmpty")); }));
    EXPECT_EQ(ui.text(QStringLiteral("devicesEmpty")), QStringLiteral("登録済みデバイスはありません"));
    EXPECT_TRUE(ui.waitUntil([&] { return f.desk.service->connectedPeerIds().isEmpty(); }));

    ui.router().back();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("nearbyName")) == QStringLiteral("Desk"); }));
}

// Refused: the dialog closes with the failure notice. Cancelled: it closes with no notice, and
// the other side's late approval pairs nothing.
TEST(NearbyTest, RefusedAndCancelledPinPairings)
{
    NearbyFixture f;
    ASSERT_TRUE(f.start());
    ScreenHarness &ui = f.ui;
    ASSERT_TRUE(ui.click(QStringLiteral("nearbyRow0")));
    ASSERT_TRUE(ui.waitUntil([&] { return !f.code.isEmpty(); }));
    f.answer->complete(false);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().isVisible(); }));
    EXPECT_EQ(ui.app().notices().text(), QStringLiteral("ペアリングに失敗しました"));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("pinPairingDialog")); }));
    EXPECT_EQ(ui.location(), QStringLiteral("/pairing/nearby"));

    ui.app().notices().dismiss();
    f.code.clear();
    f.answer = std::make_shared<OneShot<bool>>();
    const std::shared_ptr<OneShot<bool>> late = f.answer;
    ASSERT_TRUE(ui.click(QStringLiteral("nearbyRow0")));
    ASSERT_TRUE(ui.waitUntil([&] { return !f.code.isEmpty() && ui.isShown(QStringLiteral("pinPairingCancel")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("pinPairingCancel")));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("pinPairingDialog")); }));
    late->complete(true);
    ASSERT_TRUE(ui.waitUntil([&] { return f.answered == 2; }));
    QTest::qWait(500);
    EXPECT_FALSE(ui.app().notices().isVisible());
    EXPECT_TRUE(f.desk.paired.empty());
    EXPECT_TRUE(ui.app().providers().pairingRepository->pairedDevices().empty());
    EXPECT_EQ(ui.location(), QStringLiteral("/pairing/nearby"));
}

// Opening the screen sweeps the subnet: until that sweep has ended it says that it is searching,
// not that nobody is there. (The scanner cannot bind the address it is given, so the sweep
// sends nothing off this machine.)
TEST(NearbyTest, SearchingUntilTheOpeningSweepHasEnded)
{
    ScreenHarness ui;
    ui.interfaces.setInterfaces({{QStringLiteral("eth0"), {QStringLiteral("10.0.5.7")}}});
    AppOptions options;
    options.discovery.udpBindAddress = QHostAddress(QStringLiteral("203.0.113.77"));
    options.discovery.sweepPacing = 4ms;
    ASSERT_TRUE(ui.start(options));
    ui.router().goHome();
    ui.router().push(AppRouter::kPairingNearby);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("nearbySearching")); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("nearbyEmpty")));
    ASSERT_TRUE(ui.app().providers().networkScanner->isSweeping());
    while (ui.app().providers().networkScanner->isSweeping()) {
        EXPECT_FALSE(ui.isShown(QStringLiteral("nearbyEmpty")));
        QTest::qWait(50);
    }
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("nearbyEmpty")); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("nearbySearching")));
}

// "IP アドレスで接続": a device that answers at the typed address joins the list (the dialog
// closes and says so); text that is no address, this device's own address and an address
// where nobody answers each get their own message in the dialog.
TEST(NearbyTest, ADeviceIsFoundByItsAddress)
{
    ScreenHarness ui;
    AppOptions options;
    options.discovery.udpBindAddress = QHostAddress::LocalHost;
    options.discovery.udpPort = freeUdpPort();
    options.discovery.probeWait = std::chrono::milliseconds(500);
    ASSERT_TRUE(ui.start(options));
    Node study(QStringLiteral("書斎のPC"));
    platform::FixedNetworkInterfaces studyInterfaces;
    NetworkScannerConfig studyConfig = options.discovery;
    studyConfig.udpBindAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    NetworkScanner answering(study.identity, nullptr, studyInterfaces, studyConfig);
    await(answering.start());
    ui.router().push(AppRouter::kPairingNearby);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("nearbyEmpty")); }));

    const std::pair<const char *, const char *> refused[] = {
        {"my laptop", "IPv4 アドレスを入力してください（例: 192.168.1.20）"},
        {"127.0.0.1", "このデバイス自身のアドレスです。相手のデバイスのアドレスを入力してください"},
        {"127.0.0.9", "127.0.0.9 から 3 秒以内に応答がありませんでした。相手のデバイスで Tarvex が起動しているか、アドレスが正しいか確認してください"}};
    ASSERT_TRUE(ui.click(QStringLiteral("connectByAddressButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("addressField")); }));
    for (const auto &attempt : refused) {
        const QString typed = QString::fromUtf8(attempt.first), message = QString::fromUtf8(attempt.second);
        ui.findObject(QStringLiteral("addressField"))->setProperty("text", QString());
        ui.typeText(QStringLiteral("addressField"), typed);
        ASSERT_TRUE(ui.click(QStringLiteral("addressConnect")));
        EXPECT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("addressError")) == message; }))
            << typed.toStdString() << ": " << ui.text(QStringLiteral("addressError")).toStdString();
        EXPECT_TRUE(ui.isShown(QStringLiteral("addressDialog")));
    }

    ui.findObject(QStringLiteral("addressField"))->setProperty("text", QString());
    ui.typeText(QStringLiteral("addressField"), QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(ui.click(QStringLiteral("addressConnect")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("nearbyName")) == QStringLiteral("書斎のPC"); }));
    EXPECT_EQ(ui.text(QStringLiteral("nearbySubtitle")), QStringLiteral("linux · 127.0.0.2"));
    EXPECT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("addressDialog")); }));
    EXPECT_EQ(ui.app().notices().text(), QStringLiteral("書斎のPC が見つかりました。一覧からペアリングできます"));
    await(answering.dispose());
}

// "デバイスが見つかりませんか？" opens the diagnosis: here, without DNS-SD, without a usable
// address and without firewall rules to read, it names the two problems and what to do.
TEST(NearbyTest, TheDiagnosisNamesWhatKeepsDevicesApart)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().push(AppRouter::kPairingNearby);
    ASSERT_TRUE(ui.click(QStringLiteral("diagnosisLink")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == AppRouter::kPairingDiagnosis; }));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("diagnosisCheck4")); }));
    EXPECT_EQ(ui.text(QStringLiteral("diagnosisSummary")), QStringLiteral("2 件の問題が見つかりました"));
    EXPECT_EQ(ui.text(QStringLiteral("diagnosisFinding0")), QStringLiteral("IPv4 アドレスがありません"));
    EXPECT_EQ(ui.text(QStringLiteral("diagnosisAdvice0")), QStringLiteral("Wi-Fi または有線 LAN に接続してください"));
    EXPECT_EQ(ui.text(QStringLiteral("diagnosisFinding2")),
              QStringLiteral("DNS-SD（avahi-daemon）が使えないため、UDP の探索だけで動いています"));
    EXPECT_FALSE(ui.isShown(QStringLiteral("diagnosisAdvice1"))); // the ports are fine

    ui.interfaces.setInterfaces({{QStringLiteral("en0"), {QStringLiteral("192.168.1.23")}}});
    ASSERT_TRUE(ui.click(QStringLiteral("diagnosisRefresh")));
    EXPECT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("diagnosisFinding0")) == QStringLiteral("en0 ・ 192.168.1.23 で探索しています"); }));
}
