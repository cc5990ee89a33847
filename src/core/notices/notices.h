#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tarvex {

class AppRouter;

// The one place that shows transient texts (snack bars) at the bottom of the window: 4 s
// unless told otherwise, with an optional action. A screen's notice is shown only while that
// screen is still shown.
class Notices : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)

public:
    static constexpr int kDefaultMs = 4000;

    explicit Notices(const AppRouter *router = nullptr, QObject *parent = nullptr);

    // From a screen's view model: shown only while that screen is shown.
    bool post(const QObject *screen, const QString &text, int ms = kDefaultMs,
              const QString &actionText = {}, std::function<void()> action = {});
    // From outside any screen (the receive listener, start-up).
    void show(const QString &text, int ms = kDefaultMs, const QString &actionText = {},
              std::function<void()> action = {});

    QString text() const { return m_text; }
    QString actionText() const { return m_actionText; }
    bool isVisible() const { return m_visible; }

    Q_INVOKABLE void triggerAction();
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void changed();

private:
    const AppRouter *m_router;
    QString m_text;
    QString m_actionText;
    std::function<void()> m_action;
    bool m_visible = false;
    QTimer m_timer;
};

} // namespace tarvex
