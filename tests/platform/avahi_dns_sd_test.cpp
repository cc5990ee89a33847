// Runs the avahi backend against a real avahi-daemon: a private D-Bus bus, and the daemon inside
// a network namespace of its own, all started and removed by the tests.
#include "platform/avahi/avahi_dns_sd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <vector>

using namespace tarvex;
using namespace tarvex::platform;

namespace {

constexpr int kWaitMs = 15000;
const QString kType = QStringLiteral("_tarvex._udp");
const QString kAddress = QStringLiteral("10.213.7.1");
constexpr const char *kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

using Attributes = QList<QPair<QString, QString>>;

std::string text(const QString &s)
{
    return s.toStdString();
}

std::string text(const Attributes &attributes)
{
    QStringList parts;
    for (const auto &[key, value] : attributes)
        parts << key + QLatin1Char('=') + value;
    return text(parts.join(QLatin1Char(';')));
}

void writeText(const QString &path, const QString &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content.toUtf8());
}

// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so all tests here use one address, a
// socket in a directory of this process, and differ in what listens there.
class BusDir
{
public:
    BusDir() : m_dir(QDir::temp().filePath(QStringLiteral("tarvex-avahi-test-%1").arg(getpid())))
    {
        QDir().mkpath(m_dir.path());
        qputenv(kBusVariable, busAddress().toUtf8());
    }
    ~BusDir() { m_dir.removeRecursively(); }

    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString busPath() const { return filePath(QStringLiteral("bus")); }
    QString busAddress() const { return QStringLiteral("unix:path=") + busPath(); }

private:
    QDir m_dir;
};

QString findTool(const QString &name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty())
        return onPath;
    return QStandardPaths::findExecutable(name,
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Runs a command to completion; false with its output in *error when it fails.
bool run(const QStringList &command, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    const bool done = process.waitForFinished(10000);
    if (done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = command.join(QLatin1Char(' ')) + QStringLiteral(": ") +
             QString::fromLocal8Bit(process.readAll()) + process.errorString();
    return false;
}

// The daemons go down with the test process even when it crashes.
void startDaemon(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start(program, arguments);
}

void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// A private D-Bus bus, and on demand a network namespace with avahi-daemon on that bus.
class Sandbox
{
public:
    ~Sandbox() { stop(); }

    // Why the sandbox cannot be made here, or nothing when it can.
    static QString unavailable()
    {
        if (geteuid() != 0)
            return QStringLiteral("needs root for a network namespace and avahi-daemon");
        for (const char *tool : {"ip", "unshare", "dbus-daemon", "avahi-daemon"})
            if (findTool(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("needs %1 installed").arg(QString::fromLatin1(tool));
        return {};
    }

    QString busAddress() const { return m_dir.busAddress(); }

    bool startBus(QString *error);
    bool startAvahi(QString *error);
    void stop();

private:
    bool makeNamespace(QString *error);
    QString writeAvahiFiles();
    bool waitForOutput(QProcess &process, const QByteArray &line, QString *error);

    BusDir m_dir;
    QString m_namespace = QStringLiteral("tarvex-avahi-%1").arg(getpid());
    bool m_namespaceMade = false;
    QProcess m_bus;
    QProcess m_avahi;
};

bool Sandbox::startBus(QString *error)
{
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    writeText(config, QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
                          .arg(busAddress()));
    startDaemon(m_bus, findTool(QStringLiteral("dbus-daemon")),
                {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                 QStringLiteral("--print-address"), QStringLiteral("--config-file=") + config});
    // The address is printed once the bus listens.
    return waitForOutput(m_bus, "unix:", error);
}

bool Sandbox::makeNamespace(QString *error)
{
    const QString ip = findTool(QStringLiteral("ip"));
    QString ignored; // a namespace left by a crashed run under the same pid
    run({ip, QStringLiteral("netns"), QStringLiteral("del"), m_namespace}, &ignored);
    if (!run({ip, QStringLiteral("netns"), QStringLiteral("add"), m_namespace}, error))
        return false;
    m_namespaceMade = true;
    const QStringList steps = {
        QStringLiteral("link add tvx0 type veth peer name tvx1"),
        QStringLiteral("addr add %1/24 dev tvx0").arg(kAddress),
        QStringLiteral("link set tvx0 multicast on up"),
        QStringLiteral("link set tvx1 up"),
        QStringLiteral("link set lo up"),
    };
    for (const QString &step : steps)
        if (!run(QStringList{ip, QStringLiteral("-n"), m_namespace} + step.split(QLatin1Char(' ')),
                 error))
            return false;
    return true;
}

// The daemon's config, and a static service standing for another announcer; returns the config.
QString Sandbox::writeAvahiFiles()
{
    const QString config = m_dir.filePath(QStringLiteral("avahi-daemon.conf"));
    writeText(config, QStringLiteral("[server]\nhost-name=tarvex-test\ndomain-name=local\n"
                                     "use-ipv4=yes\nuse-ipv6=no\nallow-interfaces=tvx0\n"
                                     "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n"));
    QDir().mkpath(m_dir.filePath(QStringLiteral("services")));
    writeText(m_dir.filePath(QStringLiteral("services/peer.service")),
              QStringLiteral(R"(<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Static Peer</name>
  <service protocol="ipv4">
    <type>%1</type>
    <port>40001</port>
    <txt-record>id=static-peer</txt-record>
    <txt-record>flag</txt-record>
    <txt-record>v=1</txt-record>
    <txt-record>nm=a=b</txt-record>
  </service>
</service-group>
)")
                  .arg(kType));
    return config;
}

bool Sandbox::startAvahi(QString *error)
{
    if (!makeNamespace(error))
        return false;
    const QString config = writeAvahiFiles();
    // A private /run keeps the pid file and socket apart from any system instance; the bind
    // replaces the system's static services with ours.
    const QString script =
        QStringLiteral("mount -t tmpfs tarvex-avahi /run && mkdir /run/avahi-daemon && "
                       "mount --bind \"$1\" /etc/avahi/services && "
                       "exec \"$2\" --no-drop-root --no-chroot --no-rlimits -f \"$3\"");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kBusVariable), busAddress());
    m_avahi.setProcessEnvironment(env);
    startDaemon(m_avahi, findTool(QStringLiteral("ip")),
                {QStringLiteral("netns"), QStringLiteral("exec"), m_namespace,
                 findTool(QStringLiteral("unshare")), QStringLiteral("-m"), QStringLiteral("sh"),
                 QStringLiteral("-c"), script, QStringLiteral("sh"),
                 m_dir.filePath(QStringLiteral("services")),
                 findTool(QStringLiteral("avahi-daemon")), config});
    return waitForOutput(m_avahi, "Server startup complete", error);
}

bool Sandbox::waitForOutput(QProcess &process, const QByteArray &line, QString *error)
{
    QByteArray output;
    const bool seen = QTest::qWaitFor(
        [&] {
            output += process.readAll();
            return output.contains(line) || process.state() == QProcess::NotRunning;
        },
        kWaitMs);
    if (seen && output.contains(line))
        return true;
    *error = QStringLiteral("%1 did not start: %2%3")
                 .arg(process.program(), QString::fromLocal8Bit(output), process.errorString());
    return false;
}

void Sandbox::stop()
{
    stopProcess(m_avahi);
    stopProcess(m_bus);
    if (m_namespaceMade) {
        QString error;
        if (!run({findTool(QStringLiteral("ip")), QStringLiteral("netns"), QStringLiteral("del"),
                  m_namespace},
                 &error))
            ADD_FAILURE() << text(error);
        m_namespaceMade = false;
    }
}

// What a browse reported, kept for inspection.
struct Reports
{
    explicit Reports(DnsSdBrowse *browse)
    {
        QObject::connect(browse, &DnsSdBrowse::found,
                         [this](const DnsSdService &s) { found.push_back(s); });
        QObject::connect(browse, &DnsSdBrowse::resolved,
                         [this](const DnsSdService &s) { resolved.push_back(s); });
        QObject::connect(browse, &DnsSdBrowse::lost,
                         [this](const DnsSdService &s) { lost.push_back(s); });
    }
    std::vector<DnsSdService> found, resolved, lost;
};

// The first report for the name, waiting for it when none came yet.
std::optional<DnsSdService> waitFor(const std::vector<DnsSdService> &reports, const QString &name)
{
    const auto match = [&] {
        return std::find_if(reports.begin(), reports.end(),
                            [&](const DnsSdService &s) { return s.name == name; });
    };
    if (!QTest::qWaitFor([&] { return match() != reports.end(); }, kWaitMs))
        return std::nullopt;
    return *match();
}

DnsSdService deviceService()
{
    DnsSdService service;
    service.name = QStringLiteral("tarvex-5c1e0a93d7b2");
    service.type = kType;
    service.port = 53317;
    service.txt = {{QStringLiteral("id"), service.name},
                   {QStringLiteral("nm"), QStringLiteral("書斎のノートパソコン")},
                   {QStringLiteral("pl"), QStringLiteral("linux")},
                   {QStringLiteral("v"), QStringLiteral("1")}};
    return service;
}

class AvahiDnsSdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString reason = Sandbox::unavailable(); !reason.isEmpty())
            GTEST_SKIP() << text(reason);
        QString error;
        ASSERT_TRUE(sandbox.startBus(&error)) << text(error);
    }
    void TearDown() override { sandbox.stop(); }
    void startAvahi()
    {
        QString error;
        ASSERT_TRUE(sandbox.startAvahi(&error)) << text(error);
    }

    Sandbox sandbox;
};

TEST_F(AvahiDnsSdTest, AnnouncedServiceIsFoundResolvedAndLost)
{
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    AvahiDnsSd dnsSd;
    const DnsSdService service = deviceService();
    auto announcement = dnsSd.announce(service);
    ASSERT_TRUE(announcement.ok()) << text(announcement.error());
    auto browse = dnsSd.browse(kType);
    ASSERT_TRUE(browse.ok()) << text(browse.error());
    Reports reports(browse.value().get());

    const auto found = waitFor(reports.found, service.name);
    ASSERT_TRUE(found) << "the announced service was not found";
    EXPECT_EQ(text(found->type), text(kType));
    EXPECT_EQ(found->domain, QStringLiteral("local"));
    EXPECT_GE(found->interfaceIndex, 0);

    browse.value()->resolve(*found);
    const auto resolved = waitFor(reports.resolved, service.name);
    ASSERT_TRUE(resolved) << "the service did not resolve";
    EXPECT_EQ(resolved->port, service.port);
    EXPECT_EQ(text(resolved->txt), text(service.txt));
    EXPECT_EQ(resolved->addresses, QStringList{kAddress});

    announcement.value().reset();
    const auto lost = waitFor(reports.lost, service.name);
    ASSERT_TRUE(lost) << "withdrawing the announcement was not noticed";
    EXPECT_EQ(text(lost->txt), text(service.txt));
}

TEST_F(AvahiDnsSdTest, ResolvesAnotherAnnouncersAttributesInOrder)
{
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    AvahiDnsSd dnsSd;
    auto browse = dnsSd.browse(kType);
    ASSERT_TRUE(browse.ok()) << text(browse.error());
    Reports reports(browse.value().get());

    const auto found = waitFor(reports.found, QStringLiteral("Static Peer"));
    ASSERT_TRUE(found);
    browse.value()->resolve(*found);
    const auto resolved = waitFor(reports.resolved, QStringLiteral("Static Peer"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, 40001);
    // A bare key has an empty value; only the first '=' separates.
    EXPECT_EQ(text(resolved->txt), "id=static-peer;flag=;v=1;nm=a=b");
    EXPECT_TRUE(resolved->hasAttribute(QStringLiteral("flag")));
    EXPECT_EQ(resolved->addresses, QStringList{kAddress});
}

TEST_F(AvahiDnsSdTest, TakenNameIsAnnouncedUnderAnother)
{
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    AvahiDnsSd dnsSd;
    const DnsSdService service = deviceService();
    DnsSdService clash = service; // another device that happens to pick the same name
    clash.port = 40100;
    clash.txt[0].second = QStringLiteral("tarvex-other");
    auto first = dnsSd.announce(service);
    ASSERT_TRUE(first.ok()) << text(first.error());
    auto second = dnsSd.announce(clash);
    ASSERT_TRUE(second.ok()) << text(second.error());
    auto browse = dnsSd.browse(kType);
    ASSERT_TRUE(browse.ok()) << text(browse.error());
    Reports reports(browse.value().get());

    const auto renamed = waitFor(reports.found, service.name + QStringLiteral(" #2"));
    ASSERT_TRUE(renamed) << "the second announcement did not get another name";
    browse.value()->resolve(*renamed);
    const auto resolved = waitFor(reports.resolved, renamed->name);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, clash.port);
    EXPECT_EQ(text(resolved->attribute(QStringLiteral("id"))), "tarvex-other");
    EXPECT_TRUE(waitFor(reports.found, service.name)) << "the first announcement is gone";
}

TEST_F(AvahiDnsSdTest, BusWithoutDaemonFails)
{
    AvahiDnsSd dnsSd;
    QElapsedTimer clock;
    clock.start();
    const auto announcement = dnsSd.announce(deviceService());
    const auto browse = dnsSd.browse(kType);
    EXPECT_FALSE(announcement.ok());
    EXPECT_FALSE(browse.ok());
    EXPECT_FALSE(announcement.error().isEmpty());
    EXPECT_LT(clock.elapsed(), 3000);
}

// A unix socket that is bound but never listens: connecting is refused at once.
class DeadSocket
{
public:
    explicit DeadSocket(const QString &path) : m_fd(socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path.toLocal8Bit();
        std::copy_n(bytes.constData(),
                    std::min<qsizetype>(bytes.size(), sizeof address.sun_path - 1),
                    address.sun_path);
        m_bound =
            m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~DeadSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

TEST(AvahiDnsSdUnreachableTest, FailsQuicklyWhenNothingListensOnTheBus)
{
    BusDir dir;
    DeadSocket socket(dir.busPath());
    ASSERT_TRUE(socket.bound());

    AvahiDnsSd dnsSd;
    QElapsedTimer clock;
    clock.start();
    const auto announcement = dnsSd.announce(deviceService());
    const auto browse = dnsSd.browse(kType);
    EXPECT_FALSE(announcement.ok());
    EXPECT_FALSE(browse.ok());
    EXPECT_FALSE(browse.error().isEmpty());
    EXPECT_LT(clock.elapsed(), 3000);
}

} // namespace
