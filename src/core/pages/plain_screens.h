#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

class AppRouter;

// Shown for a location that has no screen; its button goes to "/".
class ErrorScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(QString location READ location CONSTANT)
public:
    ErrorScreenModel(AppRouter &router, QString location) : m_router(router), m_location(std::move(location)) {}
    QString location() const { return m_location; }
    Q_INVOKABLE void goHome();

private:
    AppRouter &m_router;
    QString m_location;
};

} // namespace tarvex
