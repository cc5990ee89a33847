#pragma once

#include "platform/desktop.h"

#include <QDBusConnection>

#include <chrono>

namespace tarvex::platform {

// The desktop's file manager through its D-Bus interface (org.freedesktop.FileManager1,
// ShowItems), which file managers such as Nautilus, Dolphin, Nemo and Thunar offer; the bus
// starts one that is installed but not running.
class DbusFileManager : public FileManager
{
public:
    explicit DbusFileManager(QDBusConnection bus, std::chrono::milliseconds callLimit = std::chrono::seconds(5));

    QCoro::Task<bool> showItem(QString path) override;

private:
    QDBusConnection m_bus;
    std::chrono::milliseconds m_callLimit;
};

} // namespace tarvex::platform
