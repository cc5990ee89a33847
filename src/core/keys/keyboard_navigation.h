#pragma once

#include <QObject>

class QKeyEvent;
class QQuickItem;
class QQuickWindow;

namespace tarvex {

// What Qt Quick's controls leave out of keyboard use, for the whole window:
// - Return and Enter press the focused button as Space does (Qt Quick's buttons answer Space
//   only). A text field keeps its own Enter, and a key with a modifier is left alone.
// - Up and Down move from a control in a list's row to the same control in the row above or
//   below (scrolling the list to it), so a list is walked with the arrows as well as with Tab.
class KeyboardNavigation : public QObject
{
    Q_OBJECT

public:
    // Watches the window's keys for as long as the window lives.
    static void install(QQuickWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
    static bool pressWithSpace(QQuickWindow *window, const QKeyEvent *key);
    static bool moveInList(QQuickItem *focused, int step);
};

} // namespace tarvex
