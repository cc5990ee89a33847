#pragma once

#include "platform/autostart.h"
#include "platform/status_icon.h"

namespace tarvex::platform {

// A status icon that keeps what it was told; trigger() picks a menu entry as a click would.
class MemoryStatusIcon : public StatusIcon
{
    Q_OBJECT
public:
    explicit MemoryStatusIcon(bool available = true, QObject *parent = nullptr)
        : StatusIcon(parent), m_available(available)
    {
    }

    bool isAvailable() const override { return m_available; }
    void setAvailable(bool available) { m_available = available; }
    void show(const QList<StatusMenuEntry> &menu) override { m_menu = menu; }
    void setChecked(const QString &id, bool checked) override
    {
        for (StatusMenuEntry &entry : m_menu)
            if (entry.id == id)
                entry.checked = checked;
    }
    void setState(bool connected, const QString &toolTip) override
    {
        m_connected = connected;
        m_toolTip = toolTip;
    }

    void trigger(const QString &id) { Q_EMIT triggered(id); }
    const QList<StatusMenuEntry> &menu() const { return m_menu; }
    bool isChecked(const QString &id) const
    {
        for (const StatusMenuEntry &entry : m_menu)
            if (entry.id == id)
                return entry.checked;
        return false;
    }
    bool showsConnected() const { return m_connected; }
    QString toolTip() const { return m_toolTip; }

private:
    bool m_available;
    QList<StatusMenuEntry> m_menu;
    bool m_connected = false;
    QString m_toolTip;
};

// Start at login as a flag.
class MemoryAutostart : public Autostart
{
public:
    bool isEnabled() const override { return m_enabled; }
    Status setEnabled(bool enabled, bool hidden) override
    {
        m_enabled = enabled;
        m_hidden = enabled && hidden;
        return Status::success();
    }
    bool isHidden() const { return m_hidden; }

private:
    bool m_enabled = false;
    bool m_hidden = false;
};

} // namespace tarvex::platform
