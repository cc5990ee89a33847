// The screens' speed goals, each the median of 5 runs:
//  1. from a process's launch to its first screen drawn (the first frame after the root stack
//     shows its first page), with an empty store and with the ~500 MB clipboard history that
//     box_open_bench builds (run box_open_bench first; its folder is argv[1] or
//     /tmp/tarvex-bench/box):
//     - the real program (tarvex, next to this benchmark) in a real X window under Xvfb (its own
//       Xvfb unless DISPLAY is set), timed from its launch to the start-up trace's line for the
//       first screen drawn, with a bare Qt Quick window on the same display as the baseline;
//     - the application in this benchmark's process, offscreen, without the offscreen
//       platform's 5 ms delay before each frame;
//  2. the home screen's reaction to a peer connecting: from the connection's registration (the
//     connected list published) to the device row showing "接続中", and to the next frame.
// Baseline: the same launch of a bare Qt Quick window with one label, measured in this run.
//
//   screens_bench [box-folder]

#include "bench_support.h"
#include "core/routing/app_router.h"
#include "features/pairing/domain/pairing_repository.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/connection_service.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"
#include "util/allocator.h"
#include "util/async.h"
#include "window_host.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>

#include <cstdio>
#include <csignal>

using namespace tarvex;
using namespace tarvex::bench;

namespace {

constexpr int kRuns = 5;
constexpr char kDefaultBoxFolder[] = "/tmp/tarvex-bench/box";
// The key box_open_bench encrypts its history with.
constexpr char kBoxKeyHex[] = "9c7ac13813ebec09171f9cb5b869ef649b74d8701f62f55ebf629be9019c09cf";

// Child: the time (CLOCK_MONOTONIC ns) of the first frame that shows the first screen.
int firstScreenChild(const QString &boxFile)
{
    WindowHost host;
    if (!boxFile.isEmpty())
        host.useHistory(boxFile, QByteArray::fromHex(kBoxKeyHex));
    qint64 shownAt = 0;
    // The first frame with the root view in it: drawn while the start-up may still go on.
    QObject::connect(&host.view, &QQuickWindow::frameSwapped, &host.view, [&] {
        if (!shownAt && host.view.rootObject())
            shownAt = nowNs();
    });
    if (!host.start())
        return 1;
    while (!shownAt)
        QCoro::waitFor(sleepFor(std::chrono::milliseconds(1)));
    std::printf("shown=%lld\n", shownAt);
    std::fflush(stdout);
    std::_Exit(0); // the figure is out; the shutdown is not what is measured
}

// Child: a bare Qt Quick window with one label, for the baseline.
int bareChild()
{
    QQuickView view;
    view.resize(480, 760);
    // Printed at once, from the application's own event loop (a real window's first frame does
    // not come while a nested loop waits).
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [] {
        std::printf("shown=%lld\n", nowNs());
        std::fflush(stdout);
        std::_Exit(0); // the figure is out; the shutdown is not what is measured
    });
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("Bare.qml"));
    QFile qml(file);
    if (!qml.open(QIODevice::WriteOnly))
        return 1;
    qml.write("import QtQuick\nRectangle { color: \"white\"; Text { anchors.centerIn: parent; text: \"Tarvex\" } }\n");
    qml.close();
    view.show();
    view.setSource(QUrl::fromLocalFile(file));
    return QGuiApplication::exec();
}

double launchMs(const QStringList &args, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 launched = nowNs();
    child.start(QCoreApplication::applicationFilePath(), args);
    const Fields fields = finish(child, 120000);
    const auto shown = fields.find("shown");
    return shown == fields.end() || !fields.at("ok") ? -1 : (shown->second - double(launched)) / 1e6;
}

void printRuns(const char *label, const std::vector<double> &runs)
{
    std::printf("%-44s median %7.1f ms   (runs:", label, median(runs));
    for (double ms : runs)
        std::printf(" %.1f", ms);
    std::printf(")\n");
}

void reportLaunch(const char *label, const QStringList &args)
{
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(launchMs(args));
    printRuns(label, runs);
}

// ---------------------------------------------------------------------------------------------
// The real program in a real window

// A home of its own for one start of the program: an empty store, or one holding the history
// (linked in, with the key it is encrypted with).
QProcessEnvironment homeEnvironment(const QString &home, const QString &cache, const QString &display,
                                    const QString &boxFile)
{
    const QString store = QDir(home).filePath(QStringLiteral(".local/share/Tarvex"));
    QDir().mkpath(store);
    if (!boxFile.isEmpty()) {
        QFile::link(boxFile, QDir(store).filePath(QStringLiteral("clipboard_history.vellum")));
        QFile key(QDir(store).filePath(LocalDbService::kKeyFileName));
        if (key.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner))
            key.write(QByteArray::fromHex(kBoxKeyHex).toBase64());
    }
    return programEnvironment(home, cache, display);
}

double programLaunchMs(const QString &program, const QProcessEnvironment &environment)
{
    QProcess child;
    const double ms = startProgram(child, program, environment);
    stopProgram(child);
    return ms;
}

void reportRealLaunch(const QString &boxFile)
{
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarvex"));
    if (!QFile::exists(program)) {
        std::printf("(no program at %s: the real window is not measured)\n", qPrintable(program));
        return;
    }
    const XDisplay display;
    if (display.name().isEmpty()) {
        std::printf("(no X display and no Xvfb: the real window is not measured)\n");
        return;
    }
    QTemporaryDir cache;
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    bare.insert(QStringLiteral("DISPLAY"), display.name());
    bare.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    bare.remove(QStringLiteral("QT_QPA_UPDATE_IDLE_TIME"));
    std::printf("Launch to the first screen drawn, the real program in a real X window (display %s), median of %d "
                "runs, each after one start that warms the caches\n",
                qPrintable(display.name()), kRuns);
    const bool withHistory = QFile::exists(boxFile);
    std::vector<double> bareRuns, emptyRuns, historyRuns;
    for (int run = -1; run < kRuns; ++run) {
        // Alternated, so that each kind sees the same minutes.
        const double bareMs = launchMs({QStringLiteral("--role"), QStringLiteral("bare")}, bare);
        QTemporaryDir emptyHome, historyHome;
        const double emptyMs = programLaunchMs(program, homeEnvironment(emptyHome.path(), cache.path(), display.name(), {}));
        const double historyMs = withHistory
            ? programLaunchMs(program, homeEnvironment(historyHome.path(), cache.path(), display.name(), boxFile))
            : 0;
        if (run < 0)
            continue; // the caches are warm now
        bareRuns.push_back(bareMs);
        emptyRuns.push_back(emptyMs);
        historyRuns.push_back(historyMs);
    }
    printRuns("bare Qt Quick window (baseline)", bareRuns);
    printRuns("tarvex, empty store (goal 500 ms)", emptyRuns);
    if (withHistory)
        printRuns(qPrintable(QStringLiteral("tarvex, %1 MB history (goal 700 ms)").arg(QFileInfo(boxFile).size() / 1000000)),
                  historyRuns);
}

// In process: registration to "接続中" on the home screen, and to the next frame.
void reportHomeReaction()
{
    WindowHost host;
    if (!host.start())
        return;
    host.app->router().goHome();
    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo info(QStringLiteral("Peer"));
    LocalDbService store(keychain, paths);
    DeviceIdentity identity(store, info);
    (void)QCoro::waitFor(store.init());
    (void)QCoro::waitFor(identity.init());
    CryptoService crypto;
    ConnectionServiceConfig config;
    config.listenAddress = QHostAddress::LocalHost;
    config.listenPort = 0;
    ConnectionService peer(crypto, identity, config);
    (void)peer.start();
    const QString key = crypto.generateSessionKey();
    const DeviceIdentity &own = *host.app->providers().deviceIdentity;
    const Device appOnPeer{own.deviceId(), own.deviceName(), QStringLiteral("linux"), QStringLiteral("127.0.0.1"),
                           host.app->providers().connectionService->listeningPort(), key, QDateTime::currentDateTime()};
    (void)host.app->providers().pairingRepository->save(
        Device{identity.deviceId(), QStringLiteral("Peer"), QStringLiteral("android"), QStringLiteral("127.0.0.1"),
               peer.listeningPort(), key, QDateTime::currentDateTime()});
    peer.deviceLookup = [appOnPeer](const QString &) { return std::optional(appOnPeer); };
    QCoro::waitFor(sleepFor(std::chrono::milliseconds(300)));

    ConnectionService *connections = host.app->providers().connectionService;
    QQuickItem *state = findItem(host.view.contentItem(), QStringLiteral("stateText"));
    if (!state) {
        std::fprintf(stderr, "no device row on the home screen\n");
        return;
    }
    // The row changes inside the registration's own signal (the list model is told
    // synchronously); what remains is the next frame. Both are checked on every run.
    std::vector<double> toFrame;
    int updatedInSignal = 0;
    for (int run = 0; run < kRuns; ++run) {
        qint64 registered = 0, framed = 0;
        QObject context;
        QObject::connect(connections, &ConnectionService::connectedPeers, &context, [&](const QStringList &ids) {
            if (ids.isEmpty() || registered)
                return;
            registered = nowNs();
            updatedInSignal += state->property("text").toString() == QStringLiteral("接続中");
        });
        QObject::connect(&host.view, &QQuickWindow::frameSwapped, &context, [&] {
            if (registered && !framed)
                framed = nowNs();
        });
        QCoro::waitFor(peer.reconnect(appOnPeer));
        QElapsedTimer limit;
        limit.start();
        while (!framed && limit.elapsed() < 5000)
            QCoro::waitFor(sleepFor(std::chrono::milliseconds(1)));
        if (framed)
            toFrame.push_back((framed - registered) / 1e6);
        QCoro::waitFor(peer.closeAll());
        QCoro::waitFor(sleepFor(std::chrono::milliseconds(200)));
    }
    std::printf("home row \"接続中\" when the registration's signal returned: %d of %d runs\n",
                updatedInSignal, kRuns);
    std::printf("registration to the next frame drawn   median %7.2f ms (goal: one 16 ms frame)\n",
                median(toFrame));
    QCoro::waitFor(peer.dispose());
    QCoro::waitFor(host.app->root().onWindowClose());
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForLargeMessages();
    // Offscreen, Qt waits 5 ms before each frame it is asked for: not part of what is measured.
    if (qEnvironmentVariableIsEmpty("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    prepareWindowProcess();
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == QLatin1String("--role")) {
        if (args.value(2) == QLatin1String("bare"))
            return bareChild();
        return firstScreenChild(args.value(3));
    }
    const QString boxFolder = args.size() > 1 ? args.at(1) : QString::fromLatin1(kDefaultBoxFolder);
    const QString boxFile = QDir(boxFolder).filePath(QStringLiteral("clipboard_history.vellum"));

    reportRealLaunch(boxFile);
    std::printf("\nLaunch to the first screen drawn, offscreen, in this benchmark's process, median of %d runs\n", kRuns);
    reportLaunch("bare Qt Quick window (baseline)", {QStringLiteral("--role"), QStringLiteral("bare")});
    reportLaunch("Tarvex, empty store", {QStringLiteral("--role"), QStringLiteral("first")});
    if (QFile::exists(boxFile))
        reportLaunch(qPrintable(QStringLiteral("Tarvex, %1 MB history")
                                    .arg(QFileInfo(boxFile).size() / 1000000)),
                     {QStringLiteral("--role"), QStringLiteral("first"), boxFile});
    else
        std::printf("(no history at %s: run box_open_bench first for the large-store figure)\n",
                    qPrintable(boxFile));
    reportHomeReaction();
    return 0;
}
