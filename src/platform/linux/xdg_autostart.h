#pragma once

#include "platform/autostart.h"

#include <QString>

namespace tarvex::platform {

// Start at login through an XDG autostart entry: "tarvex.desktop" in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart), which every Linux desktop reads at login.
class XdgAutostart : public Autostart
{
public:
    // The environment variable the entry sets when the start is to stay hidden.
    static inline const char *const kHiddenVariable = "TARVEX_START_HIDDEN";

    // program: the absolute path of the program to start.
    XdgAutostart(QString entryPath, QString program);
    // The entry in the user's configuration folder.
    static QString defaultEntryPath();
    // Whether this process was started by a hidden login entry.
    static bool startedHidden();

    bool isEnabled() const override;
    Status setEnabled(bool enabled, bool hidden) override;

    QString entryPath() const { return m_entryPath; }
    static QByteArray entry(const QString &program, bool hidden);

private:
    QString m_entryPath;
    QString m_program;
};

} // namespace tarvex::platform
