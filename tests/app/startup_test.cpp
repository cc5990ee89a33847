#include "app/main.h"
#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_clipboard.h"
#include "platform/memory/memory_secure_storage.h"
#include "platform/memory/scripted_lifecycle.h"
#include "platform/qt/quick_window_control.h"
#include "shared/services/device_identity.h"
#include "support/await.h"
#include "support/test_util.h"
#include "util/async.h"

#include <QDir>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <functional>
#include <memory>
#include <vector>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

class StartupTest : public ::testing::Test
{
protected:
    StartupTest() : control(&view)
    {
        view.show();
        platform = {&keychain, &deviceInfo, &paths, &control, &lifecycle, nullptr, &interfaces, &clipboard};
    }

    std::shared_ptr<Application> start()
    {
        return start(AppOptions());
    }

    std::shared_ptr<Application> start(AppOptions options)
    {
        options.connections.listenPort = 0; // any free port: tests may run side by side
        options.discovery.udpPort = 0;
        auto started = await(Application::main(platform, &view, options));
        EXPECT_TRUE(started.ok()) << started.error().toStdString();
        return started ? started.value() : nullptr;
    }

    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Test Computer")};
    platform::FolderPaths paths;
    platform::ScriptedLifecycle lifecycle;
    platform::FixedNetworkInterfaces interfaces;
    platform::MemoryClipboard clipboard;
    QQuickView view;
    platform::QuickWindowControl control;
    platform::Platform platform;
};

} // namespace

TEST_F(StartupTest, ShowsTheRootViewThenClosesOnceOnACloseRequest)
{
    auto app = start();
    ASSERT_TRUE(app);
    ASSERT_NE(view.rootObject(), nullptr);
    EXPECT_EQ(view.rootObject()->property("title").toString(), QStringLiteral("Tarvex"));
    EXPECT_EQ(app->providers().deviceIdentity->deviceName(), QStringLiteral("Test Computer"));
    EXPECT_TRUE(app->providers().clipboardSyncService->isStarted());

    QSignalSpy finished(&app->root(), &TarvexApp::shutdownFinished);
    view.close(); // the close button: the window stays until the shutdown has run
    EXPECT_TRUE(view.isVisible());
    control.requestClose(); // a second request during the shutdown changes nothing
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(app->root().isClosing());
    EXPECT_FALSE(view.isVisible());
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(StartupTest, LifecycleSetsTheBackgroundFlag)
{
    auto app = start();
    ASSERT_TRUE(app);
    ClipboardSyncService &sync = *app->providers().clipboardSyncService;
    struct Step { platform::LifecycleState state; bool inBackground; };
    const Step steps[] = {{platform::LifecycleState::inactive, true},
                          {platform::LifecycleState::detached, true},
                          {platform::LifecycleState::resumed, false},
                          {platform::LifecycleState::detached, false},
                          {platform::LifecycleState::hidden, true},
                          {platform::LifecycleState::paused, true}};
    for (const Step &step : steps) {
        lifecycle.set(step.state);
        EXPECT_EQ(sync.inBackground, step.inBackground) << int(step.state);
    }
}

// A copy made while the application was in the background is picked up by the resume's own
// poll, not only by the next timer tick.
// A clipboard that announces its changes is looked at on each notice, in the background too;
// one that does not is looked at again as soon as the application resumes.
TEST_F(StartupTest, AnnouncedCopiesAreSeenAtOnceAndResumePollsTheOthers)
{
    AppOptions options;
    options.clipboard.pollInterval = std::chrono::hours(1);
    auto app = start(options);
    ASSERT_TRUE(app);
    ClipboardRepository &history = *app->providers().clipboardRepository;
    QSignalSpy saved(&history, &ClipboardRepository::changed);
    lifecycle.set(platform::LifecycleState::paused);
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("announced")));
    ASSERT_TRUE(saved.wait(3000));
    EXPECT_EQ(history.history().front().contentText(), QStringLiteral("announced"));
    saved.clear();

    clipboard.setNotifiesChanges(false);
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("copied elsewhere")));
    QTest::qWait(100);
    EXPECT_EQ(saved.count(), 0);
    lifecycle.set(platform::LifecycleState::resumed);
    ASSERT_TRUE(saved.wait(3000));
    ASSERT_EQ(history.history().size(), 2u);
    EXPECT_EQ(history.history().front().contentText(), QStringLiteral("copied elsewhere"));
    EXPECT_EQ(history.history().front().sourceDevice, std::nullopt);
}

TEST(AsyncTest, WithTimeoutGivesUpOnATaskThatNeverEnds)
{
    OneShot<int> never;
    auto waitNever = [](OneShot<int> &shot) -> QCoro::Task<void> { co_await shot.wait(); };
    EXPECT_FALSE(await(withTimeout(waitNever(never), 50ms)));
    auto quick = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(await(withTimeout(quick(), 1000ms)), std::optional<int>(7));
    // The abandoned wait goes on in the background; let it end so nothing is left behind.
    never.complete(0);
    QTest::qWait(10);
}

// A protocol wait keeps its word to the millisecond: an answer 2.5 % before the deadline is
// taken, one 2.5 % after it is not (as a 10 s resume wait with answers at 9.75 s and 10.25 s).
// A coarse timer would move its end by up to 5 % towards a round time, by how much and which
// way depending on when it starts: the deadlines start at ten moments across half a second, so
// some are moved far each way. They run side by side, each beside its own answer.
TEST(AsyncTest, DeadlinesNeitherEndEarlyNorLate)
{
    constexpr auto limit = 2000ms;
    struct Probe
    {
        std::chrono::milliseconds start;
        std::chrono::milliseconds answerAt;
        int expected;
        std::shared_ptr<OneShot<int>> answer = std::make_shared<OneShot<int>>();
        std::unique_ptr<QTimer> deadline = nullptr;
    };
    std::vector<Probe> probes;
    for (auto start = 0ms; start < 500ms; start += 50ms) {
        probes.push_back({start, limit - 50ms, 42});
        probes.push_back({start, limit + 50ms, -1});
    }
    QObject context; // ends the answers still pending at the end
    for (Probe &probe : probes) {
        QTimer::singleShot(probe.start, Qt::PreciseTimer, &context, [&probe, &context, limit] {
            probe.deadline = expireAfter(probe.answer, limit, -1);
            QTimer::singleShot(probe.answerAt, Qt::PreciseTimer, &context,
                               [answer = probe.answer] { answer->complete(42); });
        });
    }
    for (const Probe &probe : probes)
        EXPECT_EQ(await(probe.answer->wait()), probe.expected)
            << "started at " << probe.start.count() << " ms, answered at " << probe.answerAt.count() << " ms";
}

// The real program: starts with its data in the XDG data folder and ends with status 0 when
// asked to close (SIGTERM takes the same road as the close button).
TEST(ProgramTest, StartsAndExitsCleanlyOnACloseRequest)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path()); // its own instance socket
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("TARVEX_BIN_DIR") + QStringLiteral("/tarvex"), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (!output.contains("Tarvex is running") && clock.elapsed() < 30000
           && program.state() == QProcess::Running) {
        program.waitForReadyRead(200);
        output += program.readAll();
    }
    ASSERT_TRUE(output.contains("Tarvex is running")) << output.toStdString();
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << (output + program.readAll()).toStdString();
    EXPECT_TRUE(QFile::exists(home.filePath(QStringLiteral("data/Tarvex/settings.vellum"))));
    EXPECT_FALSE(QDir(home.filePath(QStringLiteral("Documents"))).exists());
}

// The headless program ends with a non-zero status right after a failed start-up, whether
// start-up fails at once (a bad key file) or after its first waits (a box held by another
// process).
TEST(ProgramTest, PeerExitsAfterAFailedStartUp)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &dataDir, QFile &held)> prepare;
    };
    const Case cases[] = {
        {"bad key file",
         [](const QString &dir, QFile &) { writeFile(dir + QStringLiteral("/.vellum_key"), "not a key"); }},
        {"box locked by another process",
         [](const QString &dir, QFile &held) {
             held.setFileName(dir + QStringLiteral("/settings.lock"));
             ASSERT_TRUE(held.open(QIODevice::WriteOnly));
             ASSERT_EQ(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QFile held;
        c.prepare(dir.path(), held);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QProcess peer;
        peer.setProcessEnvironment(env);
        peer.start(qEnvironmentVariable("TARVEX_BIN_DIR") + QStringLiteral("/tarvex-peer"),
                   {QStringLiteral("--data"), dir.path()});
        ASSERT_TRUE(peer.waitForStarted(10000));
        const bool ended = peer.waitForFinished(15000);
        if (!ended)
            peer.kill();
        ASSERT_TRUE(ended) << "still running: " << peer.readAllStandardError().toStdString();
        EXPECT_NE(peer.exitCode(), 0);
        EXPECT_TRUE(peer.readAllStandardError().contains("could not start"));
    }
}
