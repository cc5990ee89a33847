#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <vector>

namespace tarvex {

// The route table and the root page stack. Screens move with two verbs only: push a location
// (the back action returns to the screen below) and go to "/" (the whole stack becomes the
// home screen). The router makes a screen's view model when the screen is shown; the view
// model lives as long as its page. The QML stack (Main.qml) follows the router's signals.
class AppRouter : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(int depth READ depth NOTIFY locationChanged)

public:
    static inline const QString kOnboarding = QStringLiteral("/onboarding");
    static inline const QString kHome = QStringLiteral("/");
    static inline const QString kPairing = QStringLiteral("/pairing");
    static inline const QString kPairingScan = QStringLiteral("/pairing/scan");
    static inline const QString kPairingNearby = QStringLiteral("/pairing/nearby");
    static inline const QString kPairingDiagnosis = QStringLiteral("/pairing/diagnosis");
    static inline const QString kDevices = QStringLiteral("/devices");
    static inline const QString kClipboard = QStringLiteral("/clipboard");
    static inline const QString kTransfer = QStringLiteral("/transfer");
    static inline const QString kTransferHistory = QStringLiteral("/transfer/history");
    static inline const QString kSettings = QStringLiteral("/settings");

    // Makes the view model of a screen; the router hands it to the page, which owns it.
    using Factory = std::function<QObject *(const QString &location)>;

    // The initial location: "/" once the onboarding has been seen, else "/onboarding".
    static QString initialLocation(bool onboardingSeen) { return onboardingSeen ? kHome : kOnboarding; }

    AppRouter(QString initialLocation, QObject *parent = nullptr);
    void addRoute(const QString &location, const QUrl &view, Factory makeViewModel);
    // Shown for an unknown location; its view model is made with the location asked for.
    void setErrorRoute(const QUrl &view, Factory makeViewModel);

    // The stack is on screen: it shows the initial location.
    Q_INVOKABLE void attach();
    Q_INVOKABLE void push(const QString &location);
    Q_INVOKABLE void goHome();
    Q_INVOKABLE void back();
    // The page took its view model: it owns it from now on.
    Q_INVOKABLE void adopt(QObject *viewModel, QObject *page);

    QString location() const;
    int depth() const { return int(m_stack.size()); }
    // The stack is attached and shows a page (the "navigator is mounted").
    bool isMounted() const { return m_attached && !m_stack.empty(); }
    // Whether this view model's screen is on the stack (shown or under another screen).
    bool isShown(const QObject *viewModel) const;
    // The view model of the top screen.
    QObject *currentViewModel() const;

Q_SIGNALS:
    void pushPage(const QUrl &view, QObject *viewModel);
    void replaceAll(const QUrl &view, QObject *viewModel);
    void popPage();
    void locationChanged();
    // A PIN pairing asks the user (the root view opens the approval dialog over the stack).
    void pinApprovalRequested(QObject *request);

private:
    struct Route
    {
        QUrl view;
        Factory makeViewModel;
    };
    struct Entry
    {
        QString location;
        QPointer<QObject> viewModel;
    };
    Entry make(const QString &location, QUrl *view);

    QString m_initial;
    std::map<QString, Route> m_routes;
    Route m_error;
    std::vector<Entry> m_stack;
    bool m_attached = false;
};

// The router's locations, for views that name the screen a control opens.
class Routes : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString home READ home CONSTANT)
    Q_PROPERTY(QString pairing READ pairing CONSTANT)
    Q_PROPERTY(QString pairingScan READ pairingScan CONSTANT)
    Q_PROPERTY(QString pairingNearby READ pairingNearby CONSTANT)
    Q_PROPERTY(QString devices READ devices CONSTANT)
    Q_PROPERTY(QString clipboard READ clipboard CONSTANT)
    Q_PROPERTY(QString transfer READ transfer CONSTANT)
    Q_PROPERTY(QString settings READ settings CONSTANT)

public:
    using QObject::QObject;
    QString home() const { return AppRouter::kHome; }
    QString pairing() const { return AppRouter::kPairing; }
    QString pairingScan() const { return AppRouter::kPairingScan; }
    QString pairingNearby() const { return AppRouter::kPairingNearby; }
    QString devices() const { return AppRouter::kDevices; }
    QString clipboard() const { return AppRouter::kClipboard; }
    QString transfer() const { return AppRouter::kTransfer; }
    QString settings() const { return AppRouter::kSettings; }
};

} // namespace tarvex
