#pragma once

#include "app/main.h"
#include "core/routing/app_router.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_clipboard.h"
#include "platform/memory/memory_desktop.h"
#include "platform/memory/memory_secure_storage.h"
#include "platform/memory/memory_status_icon.h"
#include "platform/memory/scripted_lifecycle.h"
#include "platform/qt/quick_window_control.h"
#include "support/await.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <functional>
#include <memory>

namespace tarvex::test {

// The real application in an offscreen window over a temporary store: controls are found by
// their objectName and driven with mouse and key events, as a user would.
class ScreenHarness
{
public:
    explicit ScreenHarness(const QString &name = QStringLiteral("Mac"),
                           platform::FolderPaths *paths = nullptr);
    ~ScreenHarness();

    // Starts the application; false (with the test failed) when start-up fails.
    bool start(AppOptions options = {});
    // Ends the run as the close button does; the store stays for a next start.
    void stop();

    Application &app() { return *m_app; }
    AppRouter &router() { return m_app->router(); }
    QQuickView &view() { return *m_view; }
    platform::QuickWindowControl &windowControl() { return *m_control; }

    // The visible item (or popup item) with this objectName, searched over the whole window.
    QQuickItem *find(const QString &objectName) const;
    QObject *findObject(const QString &objectName) const;
    // Every visible item with this objectName (the rows of a list share theirs).
    QList<QQuickItem *> findAll(const QString &objectName) const;
    bool isShown(const QString &objectName) const;
    // Where an item is drawn, in the window's coordinates (empty when there is none).
    QRectF sceneRect(const QString &objectName) const;
    // The item's text property ("" when absent).
    QString text(const QString &objectName) const;
    // Waits until no page is sliding in or out and no popup is opening or closing: until then
    // controls are still moving and a click may land elsewhere. False when that never comes.
    bool settle();
    // Resizes the window and waits until it is laid out at its new size.
    bool resize(int width, int height);
    // Clicks the middle of a visible item, once the window has settled; false when there is none.
    bool click(const QString &objectName);
    void typeText(const QString &objectName, const QString &text);
    // Drags urls from outside over the item's centre, as a file manager does, and drops them
    // there unless told to hover only. False when the item is not shown.
    bool dragFiles(const QString &objectName, const QList<QUrl> &urls, bool release = true);
    // Waits (spinning the event loop) until condition holds or timeoutMs passes.
    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);
    QString location() const { return m_app ? m_app->router().location() : QString(); }
    // How a connection-state dot is drawn: "connected" (filled in the connected colour),
    // "disconnected" (a hollow ring in the disconnected colour) or "other".
    QString dotState(const QString &objectName) const;

    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo;
    std::unique_ptr<platform::FolderPaths> ownPaths;
    platform::FolderPaths *paths;
    platform::ScriptedLifecycle lifecycle;
    platform::FixedNetworkInterfaces interfaces;
    platform::MemoryClipboard clipboard;
    platform::PresetFolderPicker folderPicker;
    platform::RecordingUrlOpener urlOpener;
    platform::RecordingFileManager fileManager;
    platform::FixedColorScheme colorScheme;
    platform::MemoryStatusIcon statusIcon;
    platform::MemoryAutostart autostart;
    platform::Notifications *notifications = nullptr; // none unless a test gives one

private:
    static void scrollIntoView(QQuickItem *item);

    std::unique_ptr<QQuickView> m_view;
    std::unique_ptr<platform::QuickWindowControl> m_control;
    std::shared_ptr<Application> m_app;
};

} // namespace tarvex::test
