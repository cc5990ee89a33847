#pragma once

// What the screens ask of the desktop: file and folder pickers, opening web addresses, showing a
// file in the file manager, and
// whether the user prefers a dark appearance. Each has a real implementation for the OS and a fake in
// platform/memory for tests and headless use.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <utility>

namespace tarvex::platform {

// How a picker ended. `unavailable` means no dialog could be shown at all (no portal, no
// platform dialog, Qt's own dialog not installed): the screen that asked says so, since the
// user saw nothing happen.
enum class PickOutcome { picked, cancelled, unavailable };

template<typename T>
struct Pick
{
    PickOutcome outcome = PickOutcome::cancelled;
    T value{}; // what was picked; empty unless outcome is picked

    static Pick chosen(T value) { return Pick{PickOutcome::picked, std::move(value)}; }
    static Pick cancelled() { return Pick{PickOutcome::cancelled, T{}}; }
    static Pick unavailable() { return Pick{PickOutcome::unavailable, T{}}; }
};

class FolderPicker
{
public:
    virtual ~FolderPicker() = default;
    // The folder the user picked (a local path).
    virtual QCoro::Task<Pick<QString>> pickFolder() = 0;
    // The files the user picked (any type, several at once; local paths only).
    virtual QCoro::Task<Pick<QStringList>> pickFiles() = 0;
};

class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // Hands the address to the desktop's default handler; false when none took it.
    virtual bool openUrl(const QUrl &url) = 0;
};

class FileManager
{
public:
    virtual ~FileManager() = default;
    // Shows the file in the desktop's file manager with the file selected; false when no file
    // manager took it (the caller then opens its folder).
    virtual QCoro::Task<bool> showItem(QString path) = 0;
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
