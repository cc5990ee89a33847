#include "xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tarvex::platform {

namespace {

// Quoted so that a path with spaces or quotes stays one argument of Exec.
QString quotedArgument(const QString &argument)
{
    QString quoted = argument;
    for (const QChar special : {QLatin1Char('\\'), QLatin1Char('"'), QLatin1Char('`'), QLatin1Char('$')})
        quoted.replace(special, QStringLiteral("\\") + special);
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

XdgAutostart::XdgAutostart(QString entryPath, QString program)
    : m_entryPath(std::move(entryPath)), m_program(std::move(program))
{
}

QString XdgAutostart::defaultEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
         + QStringLiteral("/autostart/tarvex.desktop");
}

bool XdgAutostart::startedHidden()
{
    return qEnvironmentVariable(kHiddenVariable) == QLatin1String("1");
}

bool XdgAutostart::isEnabled() const
{
    return QFileInfo::exists(m_entryPath);
}

QByteArray XdgAutostart::entry(const QString &program, bool hidden)
{
    QString exec = quotedArgument(program);
    if (hidden)
        exec = QStringLiteral("env %1=1 ").arg(QLatin1String(kHiddenVariable)) + exec;
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tarvex\n"
                          "Comment=クリップボードとファイルを自分のデバイス間で共有\n"
                          "Icon=tarvex\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(exec)
        .toUtf8();
}

Status XdgAutostart::setEnabled(bool enabled, bool hidden)
{
    if (!enabled) {
        if (QFileInfo::exists(m_entryPath) && !QFile::remove(m_entryPath))
            return Status::failure(QStringLiteral("%1 を削除できません").arg(m_entryPath));
        return Status::success();
    }
    if (!QDir().mkpath(QFileInfo(m_entryPath).absolutePath()))
        return Status::failure(QStringLiteral("%1 を作成できません").arg(QFileInfo(m_entryPath).absolutePath()));
    QSaveFile file(m_entryPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry(m_program, hidden)) < 0 || !file.commit())
        return Status::failure(file.errorString());
    return Status::success();
}

} // namespace tarvex::platform
