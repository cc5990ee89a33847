#pragma once

#include "platform/desktop.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace tarvex::platform {

// Pickers that answer with a preset folder or files (nothing set: a cancel), or, with
// `opens` off, as a desktop where no dialog can be shown.
class PresetFolderPicker : public FolderPicker
{
public:
    std::optional<QString> answer;
    std::optional<QStringList> files;
    bool opens = true;
    int opened = 0;
    QCoro::Task<Pick<QString>> pickFolder() override
    {
        ++opened;
        co_return preset(answer);
    }
    QCoro::Task<Pick<QStringList>> pickFiles() override
    {
        ++opened;
        co_return preset(files);
    }

private:
    template<typename T>
    Pick<T> preset(const std::optional<T> &value) const
    {
        if (!opens)
            return Pick<T>::unavailable();
        return value ? Pick<T>::chosen(*value) : Pick<T>::cancelled();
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

// Records the files it was asked to show.
class RecordingFileManager : public FileManager
{
public:
    QStringList shown;
    bool succeeds = true;
    QCoro::Task<bool> showItem(QString path) override
    {
        shown << path;
        co_return succeeds;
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
