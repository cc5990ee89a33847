#include "qt_app_lifecycle.h"

#include <QGuiApplication>

namespace tarvex::platform {

QtAppLifecycle::QtAppLifecycle(QObject *parent) : AppLifecycle(parent)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                switch (state) {
                case Qt::ApplicationActive:
                    Q_EMIT stateChanged(LifecycleState::resumed);
                    return;
                case Qt::ApplicationInactive:
                    Q_EMIT stateChanged(LifecycleState::inactive);
                    return;
                case Qt::ApplicationHidden:
                    Q_EMIT stateChanged(LifecycleState::hidden);
                    return;
                case Qt::ApplicationSuspended:
                    Q_EMIT stateChanged(LifecycleState::paused);
                    return;
                }
            });
}

} // namespace tarvex::platform
