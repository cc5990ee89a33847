// Runs the suspend inhibitor against a real D-Bus daemon that the test starts itself, with
// small stand-ins for the desktop portal and logind registered on it.
#include "platform/linux/dbus_activity_inhibitor.h"
#include "support/await.h"
#include "support/test_bus.h"
#include "support/test_util.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>

using namespace tarvex;
using namespace tarvex::platform;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

const QString kReason = QStringLiteral("Tarvex background sync");
const QString kLogLine = QStringLiteral("スリープ抑止を開始できませんでした: ");
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");

// Short limits: a service that keeps silent costs the test a second, not the default wait.
DbusInhibitorDurations quick()
{
    DbusInhibitorDurations durations;
    durations.callLimit = 1000ms;
    durations.portalSettle = 300ms;
    return durations;
}

// The desktop portal's Inhibit: grants, grants and then reports that its back end refused (as a
// portal without a working back end does), or never answers.
class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    enum class Answer { grant, refuseAfterwards, never };
    explicit FakePortal(Answer answer) : m_answer(answer) {}

    int calls = 0;
    QString window;
    uint flags = 0;
    QVariantMap options;

public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options)
    {
        ++calls;
        this->window = window;
        this->flags = flags;
        this->options = options;
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/')
                             + options.value(QStringLiteral("handle_token")).toString();
        if (m_answer == Answer::never) {
            setDelayedReply(true);
            return {};
        }
        if (m_answer == Answer::refuseAfterwards) {
            QDBusMessage response = QDBusMessage::createTargetedSignal(
                message().service(), path, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"));
            response << uint(2) << QVariantMap();
            QDBusConnection bus = connection();
            // After the call's own answer, as the real portal does.
            QTimer::singleShot(0, [bus, response]() mutable { bus.send(response); });
        }
        return QDBusObjectPath(path);
    }

private:
    Answer m_answer;
};

// logind's Inhibit: hands out the write end of a pipe, so the test sees when the last copy of
// the descriptor is closed (the read end then reports a hang-up).
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        if (readEnd >= 0)
            ::close(readEnd);
    }

    QStringList arguments;
    int readEnd = -1;

    bool holdReleased() const
    {
        pollfd watched{readEnd, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        arguments = {what, who, why, mode};
        int ends[2];
        if (::pipe(ends) != 0)
            return {};
        readEnd = ends[0];
        const QDBusUnixFileDescriptor hold(ends[1]); // keeps a copy of its own
        ::close(ends[1]);
        return hold;
    }
};

int failureLines(const LogCapture &log)
{
    int lines = 0;
    for (const QString &message : log.messages())
        lines += message.startsWith(kLogLine) && message.size() > kLogLine.size() ? 1 : 0;
    return lines;
}

class DbusActivityInhibitorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_bus = new TestBus(); }
    static void TearDownTestSuite()
    {
        delete s_bus;
        s_bus = nullptr;
    }
    void SetUp() override
    {
        if (!s_bus->isRunning())
            GTEST_SKIP() << "needs dbus-daemon";
    }

    static inline TestBus *s_bus = nullptr;
};

} // namespace

// Which service ends up holding the inhibition, and what each was asked.
TEST_F(DbusActivityInhibitorTest, ThePortalFirstThenLogind)
{
    using Answer = FakePortal::Answer;
    using Holder = DbusActivityInhibitor::Holder;
    struct Case
    {
        const char *name;
        std::optional<Answer> portal;
        bool logind;
        Holder holder;
    };
    const Case cases[] = {
        {"the portal grants", Answer::grant, true, Holder::portal},
        {"no portal", std::nullopt, true, Holder::logind},
        {"the portal's back end refuses", Answer::refuseAfterwards, true, Holder::logind},
        {"the portal never answers", Answer::never, true, Holder::logind},
        {"the portal refuses and there is no logind", Answer::refuseAfterwards, false, Holder::none},
        {"nobody answers", std::nullopt, false, Holder::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal portal(c.portal.value_or(Answer::grant));
        FakeLogind logind;
        std::optional<Service> portalService, logindService;
        if (c.portal)
            portalService.emplace(*s_bus, kPortalService, kPortalPath, &portal);
        if (c.logind)
            logindService.emplace(*s_bus, kLogindService, kLogindPath, &logind);
        const TestBus::Connection session(*s_bus), system(*s_bus);
        DbusActivityInhibitor inhibitor(session.bus(), system.bus(), QStringLiteral("Tarvex"), quick());
        const LogCapture log;

        const bool held = await(inhibitor.begin(kReason), 10s);

        EXPECT_EQ(held, c.holder != Holder::none);
        EXPECT_EQ(inhibitor.holder(), c.holder);
        EXPECT_EQ(failureLines(log), c.holder == Holder::none ? 1 : 0) << log.messages().join(u'\n').toStdString();
        if (c.portal) {
            EXPECT_EQ(portal.calls, 1);
            EXPECT_EQ(portal.flags, 4u); // suspend only: the screen may still blank
            EXPECT_EQ(portal.window, QString());
            EXPECT_EQ(portal.options.value(QStringLiteral("reason")).toString(), kReason);
            EXPECT_FALSE(portal.options.value(QStringLiteral("handle_token")).toString().isEmpty());
        }
        const bool logindAsked = c.logind && c.holder != Holder::portal;
        const QStringList asked = {QStringLiteral("sleep"), QStringLiteral("Tarvex"), kReason,
                                   QStringLiteral("block")};
        EXPECT_EQ(logind.arguments, logindAsked ? asked : QStringList());
    }
}

// logind holds the inhibition while its descriptor is open: the inhibitor keeps it for its
// whole life, and the hold ends with the inhibitor.
TEST_F(DbusActivityInhibitorTest, LogindsDescriptorIsKeptOpenWhileTheInhibitorLives)
{
    FakeLogind logind;
    const Service service(*s_bus, kLogindService, kLogindPath, &logind);
    const TestBus::Connection session(*s_bus), system(*s_bus);
    auto inhibitor = std::make_unique<DbusActivityInhibitor>(session.bus(), system.bus(),
                                                             QStringLiteral("Tarvex"), quick());
    ASSERT_TRUE(await(inhibitor->begin(kReason), 10s));
    ASSERT_GE(logind.readEnd, 0);
    QTest::qWait(200);
    EXPECT_FALSE(logind.holdReleased());
    inhibitor.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return logind.holdReleased(); }, 5000));
}

// While a portal keeps silent the event loop runs on; the ask then ends with one log line.
TEST_F(DbusActivityInhibitorTest, ASilentPortalDoesNotHoldUpTheEventLoop)
{
    FakePortal portal(FakePortal::Answer::never);
    const Service service(*s_bus, kPortalService, kPortalPath, &portal);
    const TestBus::Connection session(*s_bus), system(*s_bus);
    DbusActivityInhibitor inhibitor(session.bus(), system.bus(), QStringLiteral("Tarvex"), quick());
    const LogCapture log;

    QCoro::Task<bool> asking = inhibitor.begin(kReason);
    bool ticked = false;
    QTimer::singleShot(50, [&] { ticked = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticked; }, 500));
    EXPECT_FALSE(asking.isReady());
    EXPECT_EQ(portal.calls, 1);
    EXPECT_FALSE(await(std::move(asking), 10s));
    EXPECT_EQ(failureLines(log), 1);
}

// Without any bus (a session without D-Bus) the ask ends at once with one log line.
TEST(DbusActivityInhibitorWithoutBusTest, LogsOnceAndGoesOn)
{
    const QString missing = QStringLiteral("unix:path=/nonexistent/tarvex-test-bus");
    QDBusConnection session = QDBusConnection::connectToBus(missing, QStringLiteral("tarvex-no-session"));
    QDBusConnection system = QDBusConnection::connectToBus(missing, QStringLiteral("tarvex-no-system"));
    ASSERT_FALSE(session.isConnected());
    {
        DbusActivityInhibitor inhibitor(session, system, QStringLiteral("Tarvex"), quick());
        const LogCapture log;
        EXPECT_FALSE(await(inhibitor.begin(kReason), 2s));
        EXPECT_EQ(inhibitor.holder(), DbusActivityInhibitor::Holder::none);
        ASSERT_EQ(failureLines(log), 1);
        EXPECT_EQ(log.count(QStringLiteral("no session bus")), 1);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("tarvex-no-session"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tarvex-no-system"));
}

#include "dbus_activity_inhibitor_test.moc"
