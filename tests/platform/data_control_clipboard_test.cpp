// The data-control clipboard on a real compositor: a headless sway started here as an
// unprivileged user (sway refuses root), with wl-copy and wl-paste as the other programs.
// Copies made elsewhere are announced and read with no window at all, what is written here
// is what others paste, later copies are still seen, and a program that offers the clipboard
// but never sends it does not hold the reader. Exits 77 (skipped) when not root or sway,
// wl-copy or wl-paste is missing.

#include "features/clipboard/data/clipboard_watcher.h"
#include "platform/wayland/data_control_clipboard.h"
#include "support/clipboard_util.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace tarvex;

namespace {

const QString kUser = QStringLiteral("tarvex-wayland-test");
QString g_program;

// Runs a program against the compositor and returns what it printed.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(10000)) << program.toStdString();
    return process.readAllStandardOutput();
}

void wlCopy(const QByteArray &data, const QString &type = {})
{
    run(QStringLiteral("wl-copy"), type.isEmpty() ? QStringList() : QStringList{QStringLiteral("--type"), type}, data);
}

QByteArray wlPaste(const QString &type = {})
{
    QStringList arguments{QStringLiteral("--no-newline")};
    if (!type.isEmpty())
        arguments << QStringLiteral("--type") << type;
    return run(QStringLiteral("wl-paste"), arguments);
}

std::unique_ptr<platform::DataControlClipboard> openClipboard()
{
    QString reason;
    auto clipboard = platform::DataControlClipboard::open(&reason);
    EXPECT_TRUE(clipboard) << reason.toStdString();
    return clipboard;
}

// Waits for the next change notice after `before` notices.
bool waitChanged(QSignalSpy &spy, qsizetype before)
{
    return QTest::qWaitFor([&] { return spy.count() > before; }, 5000);
}

TEST(DataControlClipboardTest, ACopyMadeElsewhereIsAnnouncedAndReadWithoutAnyWindow)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    EXPECT_TRUE(clipboard->notifiesChanges());
    QSignalSpy changed(clipboard.get(), &platform::Clipboard::changed);

    wlCopy("copied elsewhere ✓\n");
    ASSERT_TRUE(waitChanged(changed, 0));
    auto text = clipboard->readText();
    ASSERT_TRUE(text.ok()) << text.error().toStdString();
    EXPECT_EQ(text.value(), QStringLiteral("copied elsewhere ✓\n"));
    EXPECT_FALSE(clipboard->holdsSecret());
    EXPECT_EQ(clipboard->readImage().value(), QByteArray());

    const QByteArray png = test::noisyPng(Qt::darkGreen, 120, 80);
    const qsizetype seen = changed.count();
    wlCopy(png, QStringLiteral("image/png"));
    ASSERT_TRUE(waitChanged(changed, seen));
    EXPECT_EQ(clipboard->readImage().value(), png); // the copier's bytes as they are
    EXPECT_EQ(clipboard->readText().value(), std::nullopt);
}

TEST(DataControlClipboardTest, AnImageInAnotherFormatIsGivenAsPng)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    QSignalSpy changed(clipboard.get(), &platform::Clipboard::changed);
    const QImage original = QImage::fromData(test::noisyPng(Qt::darkRed, 40, 30)).convertToFormat(QImage::Format_RGB32);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(original.save(&buffer, "BMP"));
    wlCopy(bmp, QStringLiteral("image/bmp"));
    ASSERT_TRUE(waitChanged(changed, 0));
    const auto image = clipboard->readImage();
    ASSERT_TRUE(image.ok()) << image.error().toStdString();
    EXPECT_TRUE(image.value().startsWith("\x89PNG"));
    EXPECT_EQ(QImage::fromData(image.value(), "png").convertToFormat(QImage::Format_RGB32), original);
}

TEST(DataControlClipboardTest, APasswordManagersHintIsSeen)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    QSignalSpy changed(clipboard.get(), &platform::Clipboard::changed);
    wlCopy("secret\n", QStringLiteral("x-kde-passwordManagerHint"));
    ASSERT_TRUE(waitChanged(changed, 0));
    EXPECT_TRUE(clipboard->offeredTypes().contains(QStringLiteral("x-kde-passwordManagerHint")));
    EXPECT_TRUE(clipboard->holdsSecret());
    const qsizetype seen = changed.count();
    wlCopy("plain");
    ASSERT_TRUE(waitChanged(changed, seen));
    EXPECT_FALSE(clipboard->holdsSecret());
}

TEST(DataControlClipboardTest, WhatIsWrittenHereOthersPasteAndTheirNextCopyIsStillSeen)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    QSignalSpy changed(clipboard.get(), &platform::Clipboard::changed);
    ASSERT_TRUE(clipboard->writeText(QStringLiteral("written here ✓\nsecond line")));
    // Served by the clipboard's own thread: this thread is blocked in wl-paste meanwhile.
    EXPECT_EQ(QString::fromUtf8(wlPaste()), QStringLiteral("written here ✓\nsecond line"));
    EXPECT_EQ(clipboard->readText().value(), QStringLiteral("written here ✓\nsecond line"));

    const QByteArray png = test::noisyPng(Qt::darkBlue, 64, 64);
    ASSERT_TRUE(clipboard->writeImage(png));
    EXPECT_EQ(wlPaste(QStringLiteral("image/png")), png);
    EXPECT_FALSE(clipboard->writeImage("not an image"));
    EXPECT_FALSE(clipboard->offeredTypes().join(QLatin1Char(' ')).contains(QLatin1String("tarvex")));

    const qsizetype seen = changed.count();
    wlCopy("copied after our write");
    ASSERT_TRUE(waitChanged(changed, seen));
    EXPECT_EQ(clipboard->readText().value(), QStringLiteral("copied after our write"));
}

TEST(DataControlClipboardTest, AProgramThatNeverSendsDoesNotHoldTheReader)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    QSignalSpy changed(clipboard.get(), &platform::Clipboard::changed);
    // Another process owns the selection and is then stopped: it is asked, and never answers.
    QProcess owner;
    owner.start(g_program, {QStringLiteral("--owner")});
    ASSERT_TRUE(owner.waitForReadyRead(10000));
    ASSERT_TRUE(waitChanged(changed, 0));
    ::kill(static_cast<pid_t>(owner.processId()), SIGSTOP);
    QElapsedTimer timer;
    timer.start();
    const auto text = clipboard->readText();
    std::printf("read from a stopped owner gave up after %lld ms\n", static_cast<long long>(timer.elapsed()));
    EXPECT_FALSE(text.ok());
    ::kill(static_cast<pid_t>(owner.processId()), SIGCONT);
    owner.kill();
    owner.waitForFinished();
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The watcher as the application runs it (its default poll) over this clipboard: each copy
// made in the background is reported once, as soon as the compositor announces it. Prints the
// delay from starting wl-copy to the report, and the CPU the idle watcher takes.
TEST(DataControlClipboardTest, TheWatcherReportsEachBackgroundCopyOnceAndIdlesCheaply)
{
    auto clipboard = openClipboard();
    ASSERT_TRUE(clipboard);
    ClipboardWatcher watcher(*clipboard);
    QList<ClipboardChange> reported;
    QElapsedTimer clock;
    clock.start();
    qint64 reportedAt = 0;
    QObject::connect(&watcher, &ClipboardWatcher::changes, [&](const ClipboardChange &change) {
        reportedAt = clock.nsecsElapsed();
        reported << change;
    });
    watcher.start();
    std::vector<double> delays;
    for (int i = 0; i < 15; ++i) {
        const QString text = QStringLiteral("background copy %1").arg(i);
        const qsizetype before = reported.size();
        const qint64 copiedAt = clock.nsecsElapsed();
        // Detached, with the text as its argument: waiting for wl-copy here would keep this
        // event loop from running and add that wait to the figure.
        ASSERT_TRUE(QProcess::startDetached(QStringLiteral("wl-copy"), {text}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return reported.size() > before; }, 5000)) << text.toStdString();
        ASSERT_EQ(reported.size(), before + 1);
        EXPECT_EQ(reported.last(), (ClipboardChange{QStringLiteral("text"), text, std::nullopt}));
        delays.push_back(double(std::max<qint64>(reportedAt - copiedAt, 0)) / 1e6);
    }
    std::sort(delays.begin(), delays.end());
    std::printf("wl-copy to the watcher's report: median %.1f ms, max %.1f ms over %zu copies "
                "(from starting wl-copy, its own start-up included)\n",
                delays[delays.size() / 2], delays.back(), delays.size());

    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    // An event loop that sleeps until the timer (QTest::qWait would wake it every 10 ms).
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const double share = 100.0 * (cpuSeconds() - cpuBefore) / (double(idle.elapsed()) / 1000.0);
    std::printf("idle watcher on the data-control path: %.3f %% of a core over %.0f s "
                "(whole test process)\n", share, double(idle.elapsed()) / 1000.0);
    EXPECT_EQ(reported.size(), 15); // nothing reported while idle
}

TEST(DataControlClipboardTest, WithoutACompositorItSaysWhy)
{
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    QString reason;
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(platform::DataControlClipboard::open(&reason));
    EXPECT_TRUE(reason.contains(QLatin1String("WAYLAND_DISPLAY"))) << reason.toStdString();
    qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
    EXPECT_FALSE(platform::DataControlClipboard::open(&reason));
    EXPECT_TRUE(reason.contains(QLatin1String("cannot connect"))) << reason.toStdString();
    qputenv("WAYLAND_DISPLAY", display);
}

// sway on the headless back end as kUser, in a runtime folder of its own.
class HeadlessSway
{
public:
    bool start()
    {
        if (!::getpwnam(qPrintable(kUser))) {
            if (QProcess::execute(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                                            QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), kUser})
                != 0)
                return false;
            m_createdUser = true;
        }
        const passwd *user = ::getpwnam(qPrintable(kUser));
        if (!user || !m_runtime.isValid())
            return false;
        const QString runtime = m_runtime.path();
        const QString config = runtime + QStringLiteral("/config");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("output HEADLESS-1 resolution 1280x800\n");
        file.close();
        if (::chown(qPrintable(runtime), user->pw_uid, user->pw_gid) != 0
            || ::chown(qPrintable(config), user->pw_uid, user->pw_gid) != 0)
            return false;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        env.insert(QStringLiteral("HOME"), runtime);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        m_sway.setProcessEnvironment(env);
        m_sway.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sway.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid"), QString::number(user->pw_uid), QStringLiteral("--regid"),
                      QString::number(user->pw_gid), QStringLiteral("--clear-groups"),
                      QStandardPaths::findExecutable(QStringLiteral("sway")), QStringLiteral("-c"), config});
        // The socket is there once sway listens (sockets are "system" entries to QDir).
        QString socket;
        const bool up = QTest::qWaitFor(
            [&] {
                for (const QString &name : QDir(runtime).entryList({QStringLiteral("wayland-*")}, QDir::Files | QDir::System))
                    if (!name.endsWith(QLatin1String(".lock")))
                        socket = name;
                return !socket.isEmpty();
            },
            15000);
        if (!up)
            return false;
        qputenv("WAYLAND_DISPLAY", (runtime + QLatin1Char('/') + socket).toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
        return true;
    }

    ~HeadlessSway()
    {
        if (m_sway.state() != QProcess::NotRunning) {
            m_sway.terminate();
            if (!m_sway.waitForFinished(5000)) {
                m_sway.kill();
                m_sway.waitForFinished(5000);
            }
        }
        m_runtime.remove();
        if (m_createdUser)
            QProcess::execute(QStringLiteral("userdel"), {kUser});
    }

private:
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/tarvex-sway-XXXXXX")};
    QProcess m_sway;
    bool m_createdUser = false;
};

// The child that owns the clipboard through data-control until it is killed.
int runOwner(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QString reason;
    auto clipboard = platform::DataControlClipboard::open(&reason);
    if (!clipboard || !clipboard->writeText(QStringLiteral("owned by a program that stops")))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && QByteArray(argv[1]) == "--owner")
        return runOwner(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    for (const char *tool : {"sway", "setpriv", "wl-copy", "wl-paste", "useradd"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::printf("skipped: needs %s\n", tool);
            return 77;
        }
    if (::geteuid() != 0) {
        std::printf("skipped: needs root to run sway as a user of its own\n");
        return 77;
    }
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        g_program = QCoreApplication::applicationFilePath();
        HeadlessSway sway;
        if (!sway.start()) {
            std::fprintf(stderr, "headless sway did not start\n");
            return 1;
        }
        status = RUN_ALL_TESTS();
    }
    return status;
}
