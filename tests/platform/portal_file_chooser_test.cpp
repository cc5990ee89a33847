// Runs the portal file chooser against a real D-Bus daemon that the test starts itself, with a
// stand-in for the portal's FileChooser registered on it. What a real portal's dialog does
// under the user's hands (choosing files, answering before or after the call's reply, giving
// up, leaving the bus) is played here; tests/e2e/pickers_e2e_test.py presses the real ones.
#include "platform/linux/portal_file_chooser.h"
#include "support/await.h"
#include "support/test_bus.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace tarvex;
using namespace tarvex::platform;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
constexpr std::chrono::milliseconds kUnshownLimit{400};

PortalFileChooser::Durations quick()
{
    return {std::chrono::seconds(2), kUnshownLimit};
}

// How the stand-in answers OpenFile.
struct Script
{
    enum class When { beforeReply, afterReply, late, onItsOwnPath, never, callFails };
    When when = When::afterReply;
    uint response = 0;
    QStringList uris;
};

class FakeFileChooser : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    explicit FakeFileChooser(Script script) : m_script(std::move(script)) {}

    QString parentWindow;
    QString title;
    QVariantMap options;

public Q_SLOTS:
    QDBusObjectPath OpenFile(const QString &parentWindow, const QString &title, const QVariantMap &options)
    {
        this->parentWindow = parentWindow;
        this->title = title;
        this->options = options;
        if (m_script.when == Script::When::callFails) {
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("no file chooser back end"));
            return {};
        }
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        QString path = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/')
                       + options.value(QStringLiteral("handle_token")).toString();
        if (m_script.when == Script::When::onItsOwnPath) // as portals that ignore the token
            path = kPortalPath + QStringLiteral("/request/") + sender + QStringLiteral("/own1");
        QDBusMessage response = QDBusMessage::createTargetedSignal(
            message().service(), path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << m_script.response << QVariantMap{{QStringLiteral("uris"), m_script.uris}};
        QDBusConnection bus = connection();
        switch (m_script.when) {
        case Script::When::beforeReply: // the dialog closed before the reply left
            bus.send(response);
            break;
        case Script::When::late: // after a person had the dialog in front of them
            QTimer::singleShot(kUnshownLimit * 2, [bus, response]() mutable { bus.send(response); });
            break;
        case Script::When::afterReply:
        case Script::When::onItsOwnPath:
            QTimer::singleShot(20, [bus, response]() mutable { bus.send(response); });
            break;
        case Script::When::never:
        case Script::When::callFails:
            break;
        }
        return QDBusObjectPath(path);
    }

private:
    Script m_script;
};

class PortalFileChooserTest : public ::testing::Test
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

TEST_F(PortalFileChooserTest, FilesComeBackAsLocalPathsOrAsHowTheDialogEnded)
{
    using When = Script::When;
    const QStringList mixed{QStringLiteral("file:///tmp/a%20b.txt"), QStringLiteral("file:///tmp/%E5%86%99%E7%9C%9F.png"),
                            QStringLiteral("https://example.com/c.txt"), QStringLiteral("smb://nas/share/d.txt")};
    const QStringList local{QStringLiteral("/tmp/a b.txt"), QStringLiteral("/tmp/写真.png")};
    struct Case
    {
        const char *name;
        bool portal;
        Script script;
        PickOutcome outcome;
        QStringList files;
    };
    const Case cases[] = {
        {"chosen, answered after the reply", true, {When::afterReply, 0, mixed}, PickOutcome::picked, local},
        {"chosen, answered before the reply", true, {When::beforeReply, 0, mixed}, PickOutcome::picked, local},
        {"chosen, on the portal's own path", true, {When::onItsOwnPath, 0, mixed}, PickOutcome::picked, local},
        {"only remote files chosen", true, {When::afterReply, 0, mixed.mid(2)}, PickOutcome::picked, {}},
        {"cancelled", true, {When::afterReply, 1, {}}, PickOutcome::cancelled, {}},
        {"the back end could not show it", true, {When::beforeReply, 2, {}}, PickOutcome::unavailable, {}},
        // GTK's back end answers Escape and the close button with "ended otherwise" too.
        {"closed by its window's close button", true, {When::late, 2, {}}, PickOutcome::cancelled, {}},
        {"no file chooser in the portal", true, {When::callFails, 0, {}}, PickOutcome::unavailable, {}},
        {"no portal", false, {}, PickOutcome::unavailable, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileChooser fake(c.script);
        std::optional<Service> service;
        if (c.portal)
            service.emplace(*s_bus, kPortalService, kPortalPath, &fake);
        const TestBus::Connection session(*s_bus);
        PortalFileChooser chooser(session.bus(), nullptr, quick());

        const Pick<QStringList> pick = await(chooser.pickFiles(), 10s);

        EXPECT_EQ(pick.outcome, c.outcome);
        EXPECT_EQ(pick.value, c.files);
        if (c.portal) {
            EXPECT_EQ(fake.options.value(QStringLiteral("multiple")), QVariant(true));
            EXPECT_FALSE(fake.options.contains(QStringLiteral("directory")));
            EXPECT_FALSE(fake.options.value(QStringLiteral("handle_token")).toString().isEmpty());
            EXPECT_EQ(fake.parentWindow, QString()); // offscreen: no X11 window to name
            EXPECT_EQ(fake.title, QStringLiteral("ファイルを選択"));
        }
    }
}

TEST_F(PortalFileChooserTest, AFolderIsOneLocalPath)
{
    using When = Script::When;
    struct Case
    {
        const char *name;
        Script script;
        PickOutcome outcome;
        QString folder;
    };
    const Case cases[] = {
        {"chosen", {When::afterReply, 0, {QStringLiteral("file:///home/me/%E5%8F%97%E4%BF%A1")}},
         PickOutcome::picked, QStringLiteral("/home/me/受信")},
        // Not a folder files can be saved in: as if nothing had been chosen.
        {"a remote folder", {When::afterReply, 0, {QStringLiteral("sftp://host/dir")}}, PickOutcome::cancelled, QString()},
        {"cancelled", {When::beforeReply, 1, {}}, PickOutcome::cancelled, QString()},
        {"ended at once otherwise", {When::afterReply, 2, {}}, PickOutcome::unavailable, QString()},
        {"closed with Escape", {When::late, 2, {}}, PickOutcome::cancelled, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFileChooser fake(c.script);
        const Service service(*s_bus, kPortalService, kPortalPath, &fake);
        const TestBus::Connection session(*s_bus);
        PortalFileChooser chooser(session.bus(), nullptr, quick());

        const Pick<QString> pick = await(chooser.pickFolder(), 10s);

        EXPECT_EQ(pick.outcome, c.outcome);
        EXPECT_EQ(pick.value, c.folder);
        EXPECT_EQ(fake.options.value(QStringLiteral("directory")), QVariant(true));
        EXPECT_FALSE(fake.options.contains(QStringLiteral("multiple")));
        EXPECT_EQ(fake.title, QStringLiteral("フォルダを選択"));
    }
}

// A portal that goes away with its dialog open would otherwise leave the picker waiting for
// good: the screen hears that no dialog could be used, and the next way may be tried.
TEST_F(PortalFileChooserTest, APortalThatLeavesTheBusEndsTheWait)
{
    FakeFileChooser fake({Script::When::never, 0, {}});
    std::optional<Service> service;
    service.emplace(*s_bus, kPortalService, kPortalPath, &fake);
    const TestBus::Connection session(*s_bus);
    PortalFileChooser chooser(session.bus(), nullptr, quick());
    QTimer::singleShot(300, [&] { service.reset(); });

    const Pick<QStringList> pick = await(chooser.pickFiles(), 10s);

    EXPECT_EQ(pick.outcome, PickOutcome::unavailable);
    EXPECT_FALSE(fake.options.isEmpty()); // it was asked, and then left
}

#include "portal_file_chooser_test.moc"
