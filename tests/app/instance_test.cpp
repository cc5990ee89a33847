#include "app/instance_channel.h"
#include "support/test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tarvex;

namespace {

// forward() blocks, and the listening side needs this thread's event loop: it runs elsewhere.
bool forwardFromAnotherThread(const QString &name, const QStringList &paths)
{
    auto result = std::async(std::launch::async, [=] { return InstanceChannel::forward(name, paths, 5000); });
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QTest::qWait(5);
    return result.get();
}

QProcessEnvironment programEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

QString program()
{
    return qEnvironmentVariable("TARVEX_BIN_DIR") + QStringLiteral("/tarvex");
}

// Runs the program to its end: exit code (or -1) and everything it printed.
std::pair<int, QByteArray> run(const QProcessEnvironment &env, const QStringList &args,
                               const QString &workingDir = {})
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program(), args);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {-1, process.readAll()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

} // namespace

TEST(CommandLineTest, OnlyHelpVersionAndSendAreUnderstood)
{
    using Action = CommandLine::Action;
    struct Case
    {
        QStringList args;
        Action action;
        QStringList sendPaths;
    };
    const Case cases[] = {
        {{}, Action::run, {}},
        {{QStringLiteral("--help")}, Action::help, {}},
        {{QStringLiteral("-h")}, Action::help, {}},
        {{QStringLiteral("--version")}, Action::version, {}},
        {{QStringLiteral("--send")}, Action::run, {}}, // the menu's entry, with no files
        {{QStringLiteral("--send"), QStringLiteral("a.txt"), QStringLiteral("dir/"), QStringLiteral("/abs/b c.png")},
         Action::run,
         {QStringLiteral("/home/me/a.txt"), QStringLiteral("/home/me/dir"), QStringLiteral("/abs/b c.png")}},
        {{QStringLiteral("--port"), QStringLiteral("1")}, Action::invalid, {}},
        {{QStringLiteral("a.txt")}, Action::invalid, {}},
        {{QStringLiteral("--help"), QStringLiteral("--version")}, Action::invalid, {}},
    };
    for (const Case &c : cases) {
        const CommandLine line = CommandLine::parse(QStringList{QStringLiteral("tarvex")} + c.args, QStringLiteral("/home/me"));
        EXPECT_EQ(line.action, c.action) << c.args.join(u' ').toStdString();
        EXPECT_EQ(line.sendPaths, c.sendPaths) << c.args.join(u' ').toStdString();
        EXPECT_EQ(line.error.isEmpty(), c.action != Action::invalid) << c.args.join(u' ').toStdString();
    }
}

// The first instance listens; a later one finds it, hands over its paths and gets its answer;
// a socket left behind by an instance that died is taken over.
TEST(InstanceChannelTest, ALaterStartHandsItsRequestToTheRunningOne)
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("tarvex.sock"));
    EXPECT_FALSE(InstanceChannel::forward(name, {}, 500)); // nobody listens yet

    {
        InstanceChannel first(name);
        ASSERT_TRUE(first.listen());
        EXPECT_EQ(QFile::permissions(name) & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                  QFile::Permissions());
        InstanceChannel second(name);
        EXPECT_FALSE(second.listen());

        QSignalSpy requested(&first, &InstanceChannel::requested);
        EXPECT_TRUE(forwardFromAnotherThread(name, {}));
        EXPECT_TRUE(forwardFromAnotherThread(name, {QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/dir")}));
        ASSERT_EQ(requested.size(), 2);
        EXPECT_EQ(requested.at(0).at(0).toStringList(), QStringList());
        EXPECT_EQ(requested.at(1).at(0).toStringList(),
                  QStringList({QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/dir")}));
    }

    // A socket file nobody answers on, as a killed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(name));
    InstanceChannel revived(name);
    EXPECT_TRUE(revived.listen());
    EXPECT_TRUE(forwardFromAnotherThread(name, {}));
}

// The socket lives in the user's runtime folder, or else in a folder of the user's own inside
// the shared temporary folder; a folder that others may enter, or that another user made
// first, is not used at all. A connection that says nothing is closed.
TEST(InstanceChannelTest, TheSocketIsOnlyInAFolderOfTheUsersOwn)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir shared;
    QTemporaryDir runtime;
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    const QString own = QStringLiteral("tarvex-%1").arg(::getuid());
    const QString socketName = own + QStringLiteral(".sock");

    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_EQ(InstanceChannel::defaultName(), QDir(runtime.path()).filePath(socketName));
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    const QString fallback = QDir(shared.path()).filePath(own);
    EXPECT_EQ(InstanceChannel::defaultName(), QDir(fallback).filePath(socketName));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(InstanceChannel::defaultName(), QDir(fallback).filePath(socketName));
    EXPECT_EQ(QFile::permissions(fallback) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());

    QFile::setPermissions(fallback, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther);
    EXPECT_EQ(InstanceChannel::defaultName(), QString());
    EXPECT_FALSE(InstanceChannel::forward(QString(), {}, 500));
    QFile::setPermissions(fallback, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (::getuid() == 0) { // made first by another user (root can play one)
        ASSERT_EQ(::chown(QFile::encodeName(fallback).constData(), 65534, 65534), 0);
        EXPECT_EQ(InstanceChannel::defaultName(), QString());
        ASSERT_EQ(::chown(QFile::encodeName(fallback).constData(), 0, 0), 0);
    }

    const QString name = InstanceChannel::defaultName();
    ASSERT_FALSE(name.isEmpty());
    InstanceChannel channel(name);
    ASSERT_TRUE(channel.listen());
    QLocalSocket silent;
    silent.connectToServer(name);
    ASSERT_TRUE(silent.waitForConnected(2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent.state() == QLocalSocket::UnconnectedState; }, 10000));

    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);
    if (savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

// The real program: --help and --version need no display; a second start brings the first
// forward and exits 0, with or without files to send, and the first keeps running.
TEST(ProgramTest, ASecondStartHandsOverToTheFirstAndExits)
{
    QTemporaryDir home;
    QProcessEnvironment bare = programEnvironment(home);
    for (const char *display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        bare.remove(QString::fromLatin1(display));
    const auto [versionStatus, version] = run(bare, {QStringLiteral("--version")});
    EXPECT_EQ(versionStatus, 0);
    EXPECT_TRUE(version.startsWith("Tarvex ")) << version.toStdString();
    const auto [helpStatus, help] = run(bare, {QStringLiteral("--help")});
    EXPECT_EQ(helpStatus, 0);
    EXPECT_TRUE(help.contains("--send PATH...")) << help.toStdString();
    const auto [badStatus, bad] = run(bare, {QStringLiteral("--port"), QStringLiteral("9")});
    EXPECT_EQ(badStatus, 2);
    EXPECT_TRUE(bad.contains("unknown option: --port")) << bad.toStdString();

    const QProcessEnvironment env = programEnvironment(home);
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(program(), {});
    ASSERT_TRUE(first.waitForStarted(10000));
    QByteArray output;
    const auto waitForOutput = [&](const char *text) {
        QElapsedTimer clock;
        clock.start();
        while (!output.contains(text) && clock.elapsed() < 30000 && first.state() == QProcess::Running) {
            first.waitForReadyRead(200);
            output += first.readAll();
        }
        return output.contains(text);
    };
    ASSERT_TRUE(waitForOutput("Tarvex is running")) << output.toStdString();

    const auto [againStatus, again] = run(env, {});
    EXPECT_EQ(againStatus, 0) << again.toStdString();
    EXPECT_TRUE(waitForOutput("brought forward, 0 path(s)")) << output.toStdString();
    QDir().mkpath(home.filePath(QStringLiteral("work/dir")));
    const auto [sendStatus, sent] = run(env, {QStringLiteral("--send"), QStringLiteral("a.txt"), QStringLiteral("dir/")},
                                        home.filePath(QStringLiteral("work")));
    EXPECT_EQ(sendStatus, 0) << sent.toStdString();
    EXPECT_TRUE(waitForOutput("brought forward, 2 path(s)")) << output.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    // Thousands of files at once, and another start right behind them: the window takes both
    // without a second instance starting (it used to stay busy for seconds on the first).
    QStringList many{QStringLiteral("--send")};
    for (int i = 0; i < 8000; ++i) {
        const QString path = home.filePath(QStringLiteral("work/many/f%1.txt").arg(i));
        if (i == 0)
            QDir().mkpath(QFileInfo(path).path());
        tarvex::test::writeFile(path, "x");
        many << path;
    }
    QElapsedTimer handOver;
    handOver.start();
    const auto [manyStatus, manyOut] = run(env, many);
    const auto [nextStatus, nextOut] = run(env, {QStringLiteral("--send"), home.filePath(QStringLiteral("work/many/f0.txt"))});
    EXPECT_EQ(manyStatus, 0) << manyOut.toStdString();
    EXPECT_EQ(nextStatus, 0) << nextOut.toStdString();
    EXPECT_TRUE(waitForOutput("brought forward, 8000 path(s)")) << output.toStdString();
    EXPECT_TRUE(waitForOutput("brought forward, 1 path(s)")) << output.toStdString();
    std::printf("8000 paths and one more handed over in %lld ms\n", qlonglong(handOver.elapsed()));
    EXPECT_FALSE(output.contains("could not start")) << output.toStdString();

    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitCode(), 0) << (output + first.readAll()).toStdString();
}
