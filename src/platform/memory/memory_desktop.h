#pragma once

#include "platform/desktop.h"

#include <QList>

namespace tarvex::platform {

// Pickers that answer with a preset folder or files (or a cancel).
class PresetFolderPicker : public FolderPicker
{
public:
    std::optional<QString> answer;
    std::optional<QStringList> files;
    int opened = 0;
    QCoro::Task<std::optional<QString>> pickFolder() override
    {
        ++opened;
        co_return answer;
    }
    QCoro::Task<std::optional<QStringList>> pickFiles() override
    {
        ++opened;
        co_return files;
    }
};

// Records the addresses it was asked to open.
class RecordingUrlOpener : public UrlOpener
{
public:
    QList<QUrl> opened;
    bool succeeds = true;
    bool openUrl(const QUrl &url) override
    {
        opened << url;
        return succeeds;
    }
};

// A fixed preference that can be switched.
class FixedColorScheme : public ColorScheme
{
    Q_OBJECT
public:
    explicit FixedColorScheme(bool dark = false) : m_dark(dark) {}
    bool prefersDark() const override { return m_dark; }
    void setDark(bool dark)
    {
        if (dark != m_dark) {
            m_dark = dark;
            Q_EMIT changed();
        }
    }

private:
    bool m_dark;
};

} // namespace tarvex::platform
