/*
 * Runs the whole application in a real QQuickView against in-memory platform objects, so that a
 * test can look at the screen and operate it like a user. start() builds the window and launches
 * the application on loopback, and stop() takes both down. Lookups go by objectName through one
 * recursive walk over the item and object trees, and the text, visibility, clicking and typing
 * helpers build on that. Input is sent to the window as events, and waiting keeps the event loop
 * running, so animations and coroutines go on meanwhile.
 */
#include "screen_harness.h"

#include "core/theme/app_theme.h"
#include "shared/models/wire_types.h"

#include <algorithm>

#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QSet>
#include <QtQuickTest/quicktest.h>

namespace tarvex::test {

namespace {

// Every object below root, over both trees: items a Repeater or a popup made are children in
// the item tree only, popups are children in the object tree only.
void collect(QObject *object, const QString &objectName, QList<QObject *> &found, QSet<QObject *> &seen)
{
    // Most items can be reached through both trees, so without the seen set they would be listed
    // twice and their subtrees walked again and again. The null check lets callers pass the root
    // of a view that does not exist.
    if (!object || seen.contains(object))
        return;
    seen.insert(object);
    if (object->objectName() == objectName)
        found << object;
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (QQuickItem *child : item->childItems())
            collect(child, objectName, found, seen);
    for (QObject *child : object->children())
        collect(child, objectName, found, seen);
}

bool visible(QObject *object)
{
    if (auto *item = qobject_cast<QQuickItem *>(object))
        return item->isVisible();
    return object->property("visible").toBool(); // a popup
}

QObject *findIn(QObject *root, const QString &objectName)
{
    QList<QObject *> found;
    QSet<QObject *> seen;
    collect(root, objectName, found, seen);
    // Visible ones first: a page that is leaving may still hold a twin.
    for (QObject *candidate : found)
        if (visible(candidate))
            return candidate;
    // With no visible match the first hidden one is returned, so a result alone does not prove
    // that anything is on screen.
    return found.isEmpty() ? nullptr : found.first();
}

// A popup that is still opening or closing: its dimmer takes clicks meant for what is below,
// and its own controls are still moving.
bool popupsSettled(QObject *root)
{
    QList<QObject *> all;
    QSet<QObject *> seen;
    collect(root, QStringLiteral("\x01"), all, seen); // matches nothing; fills seen
    // A popup is "visible" from the start of its entrance to the end of its exit, but "opened"
    // only while fully open. The two agree when it is at rest, either open or closed, and differ
    // during a transition.
    for (QObject *object : std::as_const(seen))
        if (object->inherits("QQuickPopup")
            && object->property("opened").toBool() != object->property("visible").toBool())
            return false;
    return true;
}

} // namespace

// A person scrolls to a control below the fold before clicking it: the nearest Flickable
// around the item is moved until the item is inside it.
QString ScreenHarness::dotState(const QString &objectName) const
{
    // The state is read from the colours actually drawn: a fill in the connected colour, or a
    // transparent fill inside a ring of the disconnected colour. A missing dot gives "other" too.
    QQuickItem *dot = find(objectName);
    if (!dot)
        return QStringLiteral("other");
    const QColor fill = dot->property("color").value<QColor>();
    const QObject *border = dot->property("border").value<QObject *>();
    const QColor ring = border ? border->property("color").value<QColor>() : QColor();
    const qreal ringWidth = border ? border->property("width").toReal() : 0;
    if (fill == AppTheme::instance().connected())
        return QStringLiteral("connected");
    if (fill.alpha() == 0 && ringWidth > 0 && ring == AppTheme::instance().disconnected())
        return QStringLiteral("disconnected");
    return QStringLiteral("other");
}

void ScreenHarness::scrollIntoView(QQuickItem *item)
{
    for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (!parent->inherits("QQuickFlickable"))
            continue;
        // The area is relative to the Flickable's viewport, with the present scroll offset already
        // counted in, so 0 to height is the part on view.
        const QRectF area = item->mapRectToItem(parent, QRectF(0, 0, item->width(), item->height()));
        if (area.top() >= 0 && area.bottom() <= parent->height())
            return;
        const qreal contentY = parent->property("contentY").toReal();
        const qreal maxY = std::max<qreal>(0, parent->property("contentHeight").toReal() - parent->height());
        // Aims to centre the item, within the ends of the content. With a viewport of 700, content
        // of 1000, contentY 0 and an item centred at 900, wanted is 550 and the clamp makes it
        // 300, which shows the item's centre at 600.
        const qreal wanted = contentY + area.center().y() - parent->height() / 2;
        parent->setProperty("contentY", std::clamp<qreal>(wanted, 0, maxY));
        return;
    }
}

ScreenHarness::ScreenHarness(const QString &name, platform::FolderPaths *sharedPaths)
    : deviceInfo(name)
{
    // Folders passed in are only borrowed and must outlive the harness; otherwise it owns a set of
    // its own.
    if (!sharedPaths)
        ownPaths = std::make_unique<platform::FolderPaths>();
    paths = sharedPaths ? sharedPaths : ownPaths.get();
}

ScreenHarness::~ScreenHarness()
{
    stop();
}

bool ScreenHarness::start(AppOptions options)
{
    m_view = std::make_unique<QQuickView>();
    m_view->resize(480, 760);
    m_view->show();
    m_control = std::make_unique<platform::QuickWindowControl>(m_view.get());
    options.connections.listenAddress = QHostAddress::LocalHost;
    // Port 0 lets the system choose a free port, so several instances can run at once; a test
    // reads the real one from listeningPort().
    options.connections.listenPort = 0;
    if (options.discovery.udpPort == wire::kDiscoveryPort)
        options.discovery.udpPort = 0; // a test that sends datagrams names its own port
    const platform::Platform platform{&keychain,   &deviceInfo, paths,     m_control.get(),
                                      &lifecycle,  nullptr,     &interfaces, &clipboard,
                                      &folderPicker, &urlOpener, &colorScheme, &statusIcon,
                                      notifications, &autostart, nullptr, &fileManager};
    auto started = await(Application::main(platform, m_view.get(), options));
    EXPECT_TRUE(started.ok()) << started.error().toStdString();
    if (!started)
        return false;
    // Set only on success, so after a failed start stop() returns at once.
    m_app = started.value();
    return waitUntil([this] { return m_app->router().isMounted(); });
}

void ScreenHarness::stop()
{
    // Makes a second call harmless: the destructor calls stop() even when a test already has.
    if (!m_app)
        return;
    await(m_app->root().onWindowClose());
    m_app.reset();
    m_view.reset();
    m_control.reset();
    // Objects given to deleteLater() would otherwise wait for an event loop that may not run again
    // before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QObject *ScreenHarness::findObject(const QString &objectName) const
{
    return findIn(m_view ? m_view->contentItem() : nullptr, objectName);
}

QList<QQuickItem *> ScreenHarness::findAll(const QString &objectName) const
{
    QList<QObject *> found;
    QSet<QObject *> seen;
    collect(m_view ? m_view->contentItem() : nullptr, objectName, found, seen);
    QList<QQuickItem *> shown;
    for (QObject *candidate : std::as_const(found))
        if (auto *item = qobject_cast<QQuickItem *>(candidate); item && visible(item))
            shown << item;
    return shown;
}

QQuickItem *ScreenHarness::find(const QString &objectName) const
{
    return qobject_cast<QQuickItem *>(findObject(objectName));
}

bool ScreenHarness::isShown(const QString &objectName) const
{
    QObject *object = findObject(objectName);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        return item->isVisible() && item->opacity() > 0;
    // A popup counts as shown only once its entrance has finished, unlike in visible().
    return object && object->property("opened").toBool(); // a popup
}

QRectF ScreenHarness::sceneRect(const QString &objectName) const
{
    const QQuickItem *item = find(objectName);
    return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
}

QString ScreenHarness::text(const QString &objectName) const
{
    QObject *object = findObject(objectName);
    // A missing object and an empty text both give an empty string; use isShown() to tell them
    // apart.
    return object ? object->property("text").toString() : QString();
}

bool ScreenHarness::settle()
{
    QObject *stack = findObject(QStringLiteral("rootStack"));
    QObject *root = m_view ? m_view->contentItem() : nullptr;
    // A missing stack counts as at rest. Popups are checked only after the page transition has
    // ended.
    return waitUntil([stack] { return !stack || !stack->property("busy").toBool(); })
           && waitUntil([root] { return popupsSettled(root); });
}

bool ScreenHarness::resize(int width, int height)
{
    m_view->resize(width, height);
    const QQuickItem *content = m_view->contentItem();
    // The window system applies a new size later, and layouts follow at the next polish, so
    // positions read before both would be stale.
    return waitUntil([&] { return content->width() == width && content->height() == height; })
           && QQuickTest::qWaitForPolish(m_view.get());
}

bool ScreenHarness::click(const QString &objectName)
{
    // A page still sliding in would take the click somewhere else.
    settle();
    // Looked up after settling, because a finished transition can change which of two twins is
    // visible.
    QQuickItem *item = find(objectName);
    if (!item || !item->isVisible())
        return false;
    scrollIntoView(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mousePress(m_view.get(), Qt::LeftButton, {}, centre.toPoint());
    QTest::mouseRelease(m_view.get(), Qt::LeftButton, {}, centre.toPoint());
    // True means that the events were sent, not that a control reacted to them.
    return true;
}

bool ScreenHarness::dragFiles(const QString &objectName, const QList<QUrl> &urls, bool release)
{
    QQuickItem *item = find(objectName);
    if (!item || !item->isVisible())
        return false;
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QMimeData mime;
    mime.setUrls(urls);
    // Enter and move come before the drop, as in a real drag, because Qt Quick delivers a drop to
    // the items that took the drag earlier.
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_view.get(), &enter);
    QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_view.get(), &move);
    // Without release the drag stays hovering over the item, so a test can check the highlighted
    // state.
    if (release) {
        QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_view.get(), &drop);
    }
    return true;
}

void ScreenHarness::typeText(const QString &objectName, const QString &text)
{
    QQuickItem *item = find(objectName);
    if (!item)
        return;
    item->forceActiveFocus();
    // Select all and delete first, so that the text replaces what the field held.
    QTest::keyClick(m_view.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_view.get(), Qt::Key_Delete);
    for (const QChar c : text) { // typed one character at a time, Japanese included
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(m_view.get(), &press);
        QCoreApplication::sendEvent(m_view.get(), &release);
    }
}

bool ScreenHarness::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // Events are processed between checks, so the condition can come true while waiting; a timeout
    // returns false.
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace tarvex::test
