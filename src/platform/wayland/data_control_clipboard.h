#pragma once

#include "platform/clipboard.h"

#include <QHash>
#include <QStringList>

#include <memory>

namespace tarvex::platform {

class DataControlSession;

// The Wayland clipboard through the compositor's data-control protocol (ext_data_control_v1,
// else zwlr_data_control_manager_v1): sees every selection and sets it without window focus or
// input serial, which Qt's Wayland clipboard cannot. It holds its own connection to
// WAYLAND_DISPLAY, served by a thread of its own, so it works whichever Qt platform the window
// uses. Reads and writes are called from the thread that owns this object; changed() arrives
// there queued, once per new selection.
class DataControlClipboard : public Clipboard
{
    Q_OBJECT
public:
    // Connects and starts the thread; nothing (and why, in *reason) when there is no Wayland
    // display or the compositor offers neither protocol.
    static std::unique_ptr<DataControlClipboard> open(QString *reason);
    ~DataControlClipboard() override;

    // "ext_data_control_v1" or "zwlr_data_control_manager_v1 v2".
    QString protocol() const;

    Result<std::optional<QString>> readText() override;
    Result<QByteArray> readImage() override;
    bool holdsSecret() override;
    Status writeText(const QString &text) override;
    Status writeImage(const QByteArray &png) override;
    bool notifiesChanges() const override { return true; }

    // The MIME types the current selection offers (ours excepted).
    QStringList offeredTypes();

private:
    explicit DataControlClipboard(std::unique_ptr<DataControlSession> session);
    // The bytes offered under the first of these types, or empty when none is offered.
    Result<QByteArray> read(const QStringList &types);
    Status write(QHash<QString, QByteArray> data);

    std::unique_ptr<DataControlSession> m_session;
    // What was read of the selection with this generation; dropped when it changes.
    uint64_t m_cacheGeneration = 0;
    QHash<QString, QByteArray> m_cache;
};

} // namespace tarvex::platform
