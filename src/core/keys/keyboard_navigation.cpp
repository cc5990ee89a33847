#include "keyboard_navigation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

namespace tarvex {

namespace {

bool isButton(const QQuickItem *item)
{
    return item && item->inherits("QQuickAbstractButton");
}

// The controls of a row that Tab stops at, in the row's own order.
void collectFocusable(QQuickItem *item, QList<QQuickItem *> &into)
{
    if (!item->isVisible() || !item->isEnabled())
        return;
    if (item->activeFocusOnTab())
        into.append(item);
    for (QQuickItem *child : item->childItems())
        collectFocusable(child, into);
}

// "copyButton3" and "copyButton7" are the same control of two rows.
QString kindOf(const QQuickItem *item)
{
    static const QRegularExpression trailingDigits(QStringLiteral("\\d+$"));
    return item->objectName().remove(trailingDigits);
}

QQuickItem *rowAt(QQuickItem *view, int index)
{
    QQuickItem *row = nullptr;
    QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row), Q_ARG(int, index));
    return row;
}

} // namespace

void KeyboardNavigation::install(QQuickWindow *window)
{
    if (window->findChild<KeyboardNavigation *>(QString(), Qt::FindDirectChildrenOnly))
        return; // a window shown again by a later run keeps its one filter
    window->installEventFilter(new KeyboardNavigation(window));
}

bool KeyboardNavigation::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    auto *window = qobject_cast<QQuickWindow *>(watched);
    QQuickItem *focused = window ? window->activeFocusItem() : nullptr;
    if (!isButton(focused) || !focused->isEnabled())
        return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return pressWithSpace(window, key);
    case Qt::Key_Up:
    case Qt::Key_Down:
        return event->type() == QEvent::KeyPress
            && moveInList(focused, key->key() == Qt::Key_Down ? 1 : -1);
    default:
        return false;
    }
}

bool KeyboardNavigation::pressWithSpace(QQuickWindow *window, const QKeyEvent *key)
{
    // The same press and release as Space, so that a button held down by Enter is released
    // (and clicked) by Enter's release, exactly as with Space.
    QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                    key->isAutoRepeat());
    QCoreApplication::sendEvent(window, &space);
    return true;
}

bool KeyboardNavigation::moveInList(QQuickItem *focused, int step)
{
    // The list view that holds the focused control, and the row (a child of its content item).
    QQuickItem *row = nullptr;
    QQuickItem *view = nullptr;
    for (QQuickItem *item = focused; item && item->parentItem(); item = item->parentItem()) {
        QQuickItem *up = item->parentItem();
        if (up->parentItem() && up->parentItem()->inherits("QQuickListView")
            && up == up->parentItem()->property("contentItem").value<QQuickItem *>()) {
            row = item;
            view = up->parentItem();
            break;
        }
    }
    if (!view)
        return false;
    bool known = false;
    const int index = row->property("index").toInt(&known);
    if (!known)
        return false;
    const int next = index + step;
    // At either end the focus stays where it is (the list would otherwise move it to a row).
    if (next < 0 || next >= view->property("count").toInt())
        return true;

    QList<QQuickItem *> here;
    collectFocusable(row, here);
    QQuickItem *target = rowAt(view, next);
    if (!target) {
        QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, next), Q_ARG(int, 3 /* Contain */));
        target = rowAt(view, next);
    }
    if (!target)
        return false;
    QList<QQuickItem *> there;
    collectFocusable(target, there);
    if (there.isEmpty())
        return false;
    // The same control of the next row where it has one, else the control at the same place.
    QQuickItem *chosen = nullptr;
    const QString kind = kindOf(focused);
    for (QQuickItem *candidate : there) {
        if (!kind.isEmpty() && kindOf(candidate) == kind) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen)
        chosen = there.at(std::min<qsizetype>(std::max<qsizetype>(here.indexOf(focused), 0), there.size() - 1));
    chosen->forceActiveFocus(Qt::TabFocusReason);
    return true;
}

} // namespace tarvex
