#pragma once

// A D-Bus daemon of the test's own, and stand-in services registered on it.

#include "support/test_util.h"

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

namespace tarvex::test {

// The test bus: a session bus that allows everything. Plain literals, as moc misreads a raw
// string literal in this file.
const char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:dir=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// A bus of the test's own. Nothing is activated on it, so the only services there are the
// stand-ins a test registers.
class TestBus
{
public:
    TestBus()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        writeFile(config, QString::fromLatin1(kBusConfig).arg(m_dir.path()).toUtf8());
        m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_daemon.start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                       {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                        QStringLiteral("--print-address"), QStringLiteral("--config-file=") + config});
        // The address is printed once the bus listens.
        if (QTest::qWaitFor([this] { return m_daemon.canReadLine(); }, 10000))
            m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~TestBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
    }
    bool isRunning() const { return !m_address.isEmpty(); }

    // A connection of its own to this bus, ended with the object.
    class Connection
    {
    public:
        Connection(const TestBus &bus)
            : m_name(QStringLiteral("tarvex-test-bus-%1").arg(++s_count)),
              m_bus(QDBusConnection::connectToBus(bus.m_address, m_name))
        {
        }
        ~Connection() { QDBusConnection::disconnectFromBus(m_name); }
        QDBusConnection bus() const { return m_bus; }

    private:
        static inline int s_count = 0;
        QString m_name;
        QDBusConnection m_bus;
    };

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

// One stand-in service: the object at path under the well-known name, on a connection of its own.
class Service
{
public:
    Service(const TestBus &bus, const QString &name, const QString &path, QObject *object)
        : m_connection(bus), m_name(name)
    {
        EXPECT_TRUE(m_connection.bus().registerObject(path, object, QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(m_connection.bus().registerService(name));
    }
    ~Service() { m_connection.bus().unregisterService(m_name); }

private:
    TestBus::Connection m_connection;
    QString m_name;
};

} // namespace tarvex::test
