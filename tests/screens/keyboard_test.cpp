#include "core/routing/app_router.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "screens/screen_harness.h"
#include "shared/providers/app_providers.h"
#include "shared/services/local_db_service.h"

#include <QAccessible>
#include <QQuickItem>
#include <QUuid>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <iostream>

using namespace tarvex;
using namespace tarvex::test;

namespace {

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
}

QString describe(QQuickItem *item)
{
    if (!item)
        return QStringLiteral("(nothing)");
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(item->metaObject()->className()), accessibleName(item), item->objectName());
}

QQuickItem *focused(ScreenHarness &ui)
{
    return ui.view().activeFocusItem();
}

void press(ScreenHarness &ui, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(&ui.view(), key, modifiers);
    QTest::qWait(30);
}

// Where an item is on its page as if nothing were scrolled: lists and pages that scroll count
// from their start.
QPointF pagePosition(const QQuickItem *item)
{
    QPointF at;
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        const QQuickItem *up = p->parentItem();
        const bool scrolledContent = up && up->inherits("QQuickFlickable")
            && up->property("contentItem").value<QQuickItem *>() == p;
        if (!scrolledContent)
            at += p->position();
    }
    return at;
}

// Every control a person can press on the shown screen (not the window's popups).
void collectControls(QQuickItem *item, QList<QQuickItem *> &into)
{
    if (!item->isVisible() || !item->isEnabled() || item->opacity() == 0)
        return;
    if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput"))
        into.append(item);
    for (QQuickItem *child : item->childItems())
        collectControls(child, into);
}

// The Tab stops from the top of the screen, until the chain comes round again.
QList<QQuickItem *> tabStops(ScreenHarness &ui, Qt::KeyboardModifiers modifiers)
{
    QList<QQuickItem *> stops;
    for (int i = 0; i < 80; ++i) {
        press(ui, Qt::Key_Tab, modifiers);
        QQuickItem *now = focused(ui);
        if (!now || stops.contains(now))
            break;
        stops.append(now);
    }
    return stops;
}

struct Screen
{
    const char *location;
    const char *shown; // objectName of the page
};

} // namespace

// Every control of every screen is reached by Tab, in reading order, each with a name; Shift+Tab
// walks the same stops backwards; the stop shows a ring that a person can see.
TEST(KeyboardTest, EveryControlIsATabStopInReadingOrderWithANameAndARing)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ClipboardRepository &history = *ui.app().providers().clipboardRepository;
    for (const char *text : {"first words of a copied text", "https://example.org/page", "three"}) {
        const ClipboardItem item{QUuid::createUuid().toString(QUuid::WithoutBraces),
                                 QString::fromLatin1(strncmp(text, "https", 5) == 0 ? "url" : "text"),
                                 QByteArray(text), std::nullopt, std::nullopt, QDateTime::currentDateTime()};
        ASSERT_TRUE(await(history.save(item)).ok());
    }
    const Screen screens[] = {
        {"/onboarding", "onboardingScreen"}, {"/", "homeScreen"},         {"/settings", "settingsScreen"},
        {"/clipboard", "clipboardScreen"},   {"/transfer", "transferScreen"}, {"/devices", "deviceListScreen"},
        {"/pairing", "qrDisplayScreen"},     {"/pairing/nearby", "nearbyDevicesScreen"}, {"/pairing/diagnosis", "diagnosisScreen"},
    };
    for (const Screen &screen : screens) {
        SCOPED_TRACE(screen.location);
        ui.router().goHome();
        if (QString::fromLatin1(screen.location) != AppRouter::kHome)
            ui.router().push(QString::fromLatin1(screen.location));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QString::fromLatin1(screen.shown)); }));
        ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
        ASSERT_TRUE(QQuickTest::qWaitForPolish(&ui.view())); // laid out: the reading order is final

        QList<QQuickItem *> controls;
        collectControls(ui.find(QString::fromLatin1(screen.shown)), controls);
        const QList<QQuickItem *> forward = tabStops(ui, Qt::NoModifier);
        for (QQuickItem *control : controls)
            EXPECT_TRUE(forward.contains(control)) << "not a Tab stop: " << describe(control).toStdString();

        // Reading order: each stop is below the one before, or on its line and to its right.
        // The chain comes round to the top, so it starts at its topmost stop.
        QList<QQuickItem *> ordered = forward;
        const auto topmost = std::min_element(ordered.begin(), ordered.end(), [](QQuickItem *a, QQuickItem *b) {
            return pagePosition(a).y() < pagePosition(b).y();
        });
        std::rotate(ordered.begin(), topmost, ordered.end());
        QStringList names;
        for (int i = 0; i < ordered.size(); ++i) {
            QQuickItem *stop = ordered.at(i);
            names << accessibleName(stop);
            EXPECT_FALSE(accessibleName(stop).trimmed().isEmpty()) << "no name: " << describe(stop).toStdString();
            if (i == 0)
                continue;
            const QRectF before(pagePosition(ordered.at(i - 1)), ordered.at(i - 1)->size());
            const QRectF here(pagePosition(stop), stop->size());
            const bool nextLine = here.top() >= before.bottom() - 2;
            const bool sameLine = here.top() < before.bottom() && here.bottom() > before.top() && here.left() >= before.right() - 2;
            EXPECT_TRUE(nextLine || sameLine) << describe(stop).toStdString() << " comes after "
                                              << describe(ordered.at(i - 1)).toStdString();
        }
        std::cout << screen.location << ": " << forward.size() << " Tab stops: "
                  << names.join(QStringLiteral(" | ")).toStdString() << std::endl;

        QList<QQuickItem *> backward = tabStops(ui, Qt::ShiftModifier);
        EXPECT_EQ(QSet<QQuickItem *>(backward.begin(), backward.end()), QSet<QQuickItem *>(forward.begin(), forward.end()));
        for (int i = 1; i + 1 < backward.size(); ++i) {
            // Shift+Tab from a stop lands on the stop that Tab came from.
            const qsizetype at = forward.indexOf(backward.at(i));
            ASSERT_GE(at, 0);
            EXPECT_EQ(forward.at((at + 1) % forward.size()), backward.at(i - 1)) << describe(backward.at(i)).toStdString();
        }
    }

    // The ring: two Tab stops look different, and the ring is drawn around the focused control.
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    // The ring is shown where the focused control is.
    const auto ringAroundFocus = [&] {
        const QQuickItem *shown = ui.find(QStringLiteral("focusRing"));
        QQuickItem *control = focused(ui);
        return shown && control
               && shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height()))
                      .contains(control->mapRectToScene(QRectF(0, 0, control->width(), control->height())));
    };
    press(ui, Qt::Key_Tab);
    EXPECT_TRUE(ui.waitUntil(ringAroundFocus));
    const QImage first = ui.view().grabWindow();
    QQuickItem *ring = ui.find(QStringLiteral("focusRing"));
    ASSERT_TRUE(ring) << "no ring shown at " << describe(focused(ui)).toStdString();
    const QRectF around = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
    const QRectF control = focused(ui)->mapRectToScene(QRectF(0, 0, focused(ui)->width(), focused(ui)->height()));
    EXPECT_TRUE(around.contains(control)) << "the ring is not around " << describe(focused(ui)).toStdString() << ": ring " << around.x() << "," << around.y() << " " << around.width() << "x" << around.height() << ", control " << control.x() << "," << control.y() << " " << control.width() << "x" << control.height();
    QQuickItem *const before = focused(ui);
    press(ui, Qt::Key_Tab);
    EXPECT_TRUE(ui.waitUntil([&] { return focused(ui) != before && ringAroundFocus(); }));
    EXPECT_NE(ui.view().grabWindow(), first);
}

// Enter and Space press, Escape and Alt+Left go back, a dialog takes Escape and gives the focus
// back to the control that opened it, and the arrows move along a list.
TEST(KeyboardTest, EnterEscapeAltLeftDialogsAndListArrows)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("homeScreen")); }));
    const auto tabTo = [&](const QString &name) {
        for (int i = 0; i < 40 && !(focused(ui) && focused(ui)->objectName() == name); ++i)
            press(ui, Qt::Key_Tab);
        return focused(ui) && focused(ui)->objectName() == name;
    };

    ASSERT_TRUE(tabTo(QStringLiteral("settingsButton")));
    press(ui, Qt::Key_Return);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == AppRouter::kSettings; }));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    ASSERT_TRUE(tabTo(QStringLiteral("autoSyncSwitch")));
    const auto autoSync = [&] { return ui.app().providers().localDbService->getSetting(QStringLiteral("auto_sync"), true); };
    const bool before = autoSync();
    press(ui, Qt::Key_Space);
    EXPECT_TRUE(ui.waitUntil([&] { return autoSync() != before; })) << "Space";
    press(ui, Qt::Key_Enter);
    EXPECT_TRUE(ui.waitUntil([&] { return autoSync() == before; })) << "Enter";

    // A dialog: Escape closes it and the row that opened it has the focus again.
    ASSERT_TRUE(tabTo(QStringLiteral("deviceNameRow")));
    press(ui, Qt::Key_Return);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("renameDialog")); }));
    EXPECT_TRUE(ui.waitUntil([&] { return focused(ui) == ui.find(QStringLiteral("renameField")); }))
        << describe(focused(ui)).toStdString();
    press(ui, Qt::Key_Escape);
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("renameDialog")); }));
    EXPECT_EQ(ui.location(), AppRouter::kSettings) << "Escape closed the dialog only";
    EXPECT_TRUE(ui.waitUntil([&] { return focused(ui) && focused(ui)->objectName() == QStringLiteral("deviceNameRow"); }))
        << describe(focused(ui)).toStdString();
    EXPECT_TRUE(focused(ui)->property("visualFocus").toBool()) << "the ring comes back with the focus";

    // Back: Escape, then Alt+Left from the next screen; the control that left home has the focus.
    press(ui, Qt::Key_Escape);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == AppRouter::kHome; }));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    EXPECT_EQ(focused(ui), ui.find(QStringLiteral("settingsButton"))) << describe(focused(ui)).toStdString();
    ui.router().push(AppRouter::kClipboard);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("clipboardScreen")); }));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    press(ui, Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == AppRouter::kHome; }));

    // Arrows along the clipboard history, from a row's copy button to the next row's.
    ClipboardRepository &history = *ui.app().providers().clipboardRepository;
    for (int i = 0; i < 3; ++i) {
        const ClipboardItem item{QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("text"),
                                 QByteArray("item ") + QByteArray::number(i), std::nullopt, std::nullopt,
                                 QDateTime::currentDateTime().addSecs(i)};
        ASSERT_TRUE(await(history.save(item)).ok());
    }
    ui.router().push(AppRouter::kClipboard);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("copyButton2")); }));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.findObject(QStringLiteral("rootStack"))->property("busy").toBool(); }));
    ASSERT_TRUE(tabTo(QStringLiteral("copyButton0")));
    EXPECT_EQ(accessibleName(focused(ui)), QStringLiteral("コピー: item 2"));
    press(ui, Qt::Key_Down);
    EXPECT_EQ(focused(ui), ui.find(QStringLiteral("copyButton1"))) << describe(focused(ui)).toStdString();
    press(ui, Qt::Key_Down);
    press(ui, Qt::Key_Down); // the last row: the focus stays
    EXPECT_EQ(focused(ui), ui.find(QStringLiteral("copyButton2"))) << describe(focused(ui)).toStdString();
    press(ui, Qt::Key_Up);
    EXPECT_EQ(focused(ui), ui.find(QStringLiteral("copyButton1"))) << describe(focused(ui)).toStdString();
    press(ui, Qt::Key_Return);
    EXPECT_TRUE(ui.waitUntil([&] { const auto text = ui.clipboard.readText(); return text.ok() && text.value() == std::optional(QStringLiteral("item 1")); }));
}
