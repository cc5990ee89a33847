#pragma once

// What the screens ask of the desktop: a folder picker, opening web addresses, and whether the
// user prefers a dark appearance. Each has a real implementation for the OS and a fake in
// platform/memory for tests and headless use.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarvex::platform {

class FolderPicker
{
public:
    virtual ~FolderPicker() = default;
    // The folder the user picked, or nothing when the picker was cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder() = 0;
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
