#pragma once

// What the screens ask of the desktop: file and folder pickers, opening web addresses, and
// whether the user prefers a dark appearance. Each has a real implementation for the OS and a fake in
// platform/memory for tests and headless use.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tarvex::platform {

class FolderPicker
{
public:
    virtual ~FolderPicker() = default;
    // The folder the user picked, or nothing when the picker was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder() = 0;
    // The files the user picked (any type, several at once), or nothing when cancelled.
    virtual QCoro::Task<std::optional<QStringList>> pickFiles() = 0;
};

class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // Hands the address to the desktop's default handler; false when none took it.
    virtual bool openUrl(const QUrl &url) = 0;
};

class ColorScheme : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool prefersDark() const = 0;

Q_SIGNALS:
    void changed();
};

} // namespace tarvex::platform
