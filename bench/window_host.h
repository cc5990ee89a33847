#pragma once

// The real application in an offscreen Qt Quick window, for the benchmarks that measure what a
// person would see: in-memory platform services, a private store, loopback networking.

#include "app/main.h"
#include "platform/memory/fixed_device_info.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_clipboard.h"
#include "platform/memory/memory_secure_storage.h"
#include "platform/memory/scripted_lifecycle.h"
#include "platform/qt/quick_window_control.h"
#include "shared/services/local_db_service.h"
#include "util/async.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>

#include <cstdio>
#include <functional>

namespace tarvex::bench {

// Offscreen unless the caller chose a platform, and the Material style; before the
// QGuiApplication is made.
inline void prepareWindowProcess()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

inline QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

// Runs the event loop until done() holds or limitMs passes.
inline bool spinUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoro::waitFor(sleepFor(std::chrono::milliseconds(1)));
    }
    return true;
}

struct WindowHost
{
    platform::MemorySecureStorage keychain;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Bench")};
    platform::FolderPaths paths;
    platform::ScriptedLifecycle lifecycle;
    platform::FixedNetworkInterfaces interfaces;
    platform::MemoryClipboard clipboard;
    QQuickView view;
    platform::QuickWindowControl control{&view};
    std::shared_ptr<Application> app;

    // A clipboard history box (shared by runs, so linked, not copied) under its key.
    void useHistory(const QString &boxFile, const QByteArray &key)
    {
        QDir().mkpath(paths.documentsDir());
        QFile::link(boxFile, QDir(paths.documentsDir()).filePath(QStringLiteral("clipboard_history.vellum")));
        (void)QCoro::waitFor(keychain.write(LocalDbService::kKeychainEntry, QString::fromLatin1(key.toBase64())));
    }

    bool start()
    {
        view.resize(480, 760);
        view.show();
        AppOptions options;
        options.connections.listenAddress = QHostAddress::LocalHost;
        options.connections.listenPort = 0;
        options.discovery.udpPort = 0;
        auto started = QCoro::waitFor(Application::main(
            {&keychain, &deviceInfo, &paths, &control, &lifecycle, nullptr, &interfaces, &clipboard},
            &view, options));
        if (!started) {
            std::fprintf(stderr, "start-up failed: %s\n", qPrintable(started.error()));
            return false;
        }
        app = started.value();
        return true;
    }
};

} // namespace tarvex::bench
