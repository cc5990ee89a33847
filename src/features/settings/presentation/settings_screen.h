#pragma once

#include "core/screen_context.h"
#include "platform/platform.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// The user's choices: automatic clipboard mirroring, running on in the background and at login,
// this device's name, device management, the save folder of received files, and information about the application.
class SettingsScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(bool autoSync READ autoSync NOTIFY autoSyncChanged)
    Q_PROPERTY(bool keepRunning READ keepRunning NOTIFY keepRunningChanged)
    Q_PROPERTY(bool canKeepRunning READ canKeepRunning CONSTANT)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(bool canStartAtLogin READ canStartAtLogin CONSTANT)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(bool defaultPath READ isDefaultPath NOTIFY downloadPathChanged)
    Q_PROPERTY(QString pathTitle READ pathTitle NOTIFY downloadPathChanged)
    Q_PROPERTY(QString pathSubtitle READ pathSubtitle NOTIFY downloadPathChanged)
    Q_PROPERTY(bool pathMissing READ isPathMissing NOTIFY downloadPathChanged)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    explicit SettingsScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    bool autoSync() const;
    bool keepRunning() const;
    // Only with a status icon: a hidden window would otherwise leave no way back to it.
    bool canKeepRunning() const;
    bool startAtLogin() const;
    bool canStartAtLogin() const { return m_context.platform->autostart != nullptr; }
    QString deviceName() const;
    bool isDefaultPath() const;
    QString pathTitle() const;
    QString pathSubtitle() const;
    bool isPathMissing() const { return m_pathMissing; }
    QString version() const;

    Q_INVOKABLE void back();
    Q_INVOKABLE void setAutoSync(bool on);
    Q_INVOKABLE void setKeepRunning(bool on);
    Q_INVOKABLE void setStartAtLogin(bool on);
    Q_INVOKABLE void rename(const QString &text);
    Q_INVOKABLE void openDevices();
    Q_INVOKABLE void pickFolder();
    Q_INVOKABLE void resetFolder();
    Q_INVOKABLE void openSaveFolder();
    Q_INVOKABLE void openWebsite();
    Q_INVOKABLE void openPrivacyPolicy();
    Q_INVOKABLE void openTerms();

Q_SIGNALS:
    void autoSyncChanged();
    void keepRunningChanged();
    void startAtLoginChanged();
    void deviceNameChanged();
    void downloadPathChanged();

private:
    void checkPath();

    ScreenContext m_context;
    bool m_pathMissing = false;
};

} // namespace tarvex
