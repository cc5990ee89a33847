#pragma once

#include "core/screen_context.h"
#include "features/transfer/data/folder_zipper.h"
#include "shared/models/transfer_file.h"
#include "shared/providers/app_providers.h"
#include "shared/providers/row_list_model.h"

#include <QHash>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tarvex {

// "512 B", "2 KB", "4.8 MB": no larger unit.
QString formatSize(qint64 bytes);

// The names shown for the peers of transfers, the progress cards and the history alike.
class PeerNames
{
public:
    explicit PeerNames(const std::vector<PairedDeviceRow> &paired);
    // The name the device has now; one removed since keeps the name its transfer kept, and one
    // with none is "相手".
    QString of(const QString &peerId, const QString &keptName) const;

private:
    QHash<QString, QString> m_names;
};

struct TargetChipRow
{
    QString deviceId;
    QString deviceName;
    bool selected = false;
    const QString &key() const { return deviceId; }
    bool operator==(const TargetChipRow &) const = default;
};

class TargetChipList : public RowListModel<TargetChipRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the transfer screen")
public:
    enum Role { DeviceId = Qt::UserRole + 1, DeviceName, Selected };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{DeviceId, "deviceId"}, {DeviceName, "deviceName"}, {Selected, "selected"}};
    }

protected:
    QVariant value(const TargetChipRow &row, int role) const override;
};

struct SelectedFileRow
{
    QString fileId;
    QString title;
    QString sizeText;
    bool inFolder = false;
    const QString &key() const { return fileId; }
    bool operator==(const SelectedFileRow &) const = default;
};

class SelectedFileList : public RowListModel<SelectedFileRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the transfer screen")
public:
    enum Role { FileId = Qt::UserRole + 1, Title, SizeText, InFolder };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{FileId, "fileId"}, {Title, "title"}, {SizeText, "sizeText"}, {InFolder, "inFolder"}};
    }

protected:
    QVariant value(const SelectedFileRow &row, int role) const override;
};

// Sending files and folders to one or several connected paired devices: targets, the files
// collected by pickers or drops (folders zipped first), the send and its result, and the save
// folder. The selection lives as long as the screen; transfers go on in the service.
class TransferScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(tarvex::TargetChipList *targets READ targetsObject CONSTANT)
    Q_PROPERTY(tarvex::SelectedFileList *files READ filesObject CONSTANT)
    Q_PROPERTY(tarvex::TransferSessionList *sessions READ sessionsObject CONSTANT)
    Q_PROPERTY(bool hasTargets READ hasTargets NOTIFY changed)
    Q_PROPERTY(QString allChipLabel READ allChipLabel NOTIFY changed)
    Q_PROPERTY(bool hasFiles READ hasFiles NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(bool sending READ isSending NOTIFY changed)
    Q_PROPERTY(bool dragging READ isDragging NOTIFY changed)
    Q_PROPERTY(bool zipping READ isZipping NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    // Targets to choose from, none chosen: the disabled send button says why.
    Q_PROPERTY(bool needsTarget READ needsTarget NOTIFY changed)
    // The running send still waits for a receiver to accept; it can be withdrawn.
    Q_PROPERTY(bool awaitingAnswer READ isAwaitingAnswer NOTIFY changed)

public:
    explicit TransferScreenModel(const ScreenContext &context, QObject *parent = nullptr);
    ~TransferScreenModel() override;

    const TargetChipList &targets() const { return m_targets; }
    bool hasTargets() const { return m_targets.rowCount() > 0; }
    // "" with fewer than two targets, else "全解除" when all are selected, "全選択" otherwise.
    QString allChipLabel() const;
    bool hasFiles() const { return !m_selectedFiles.isEmpty(); }
    QString totalText() const;
    bool isSending() const { return m_sending; }
    bool isDragging() const { return m_dragging; }
    bool isZipping() const { return m_zipping; }
    QString sendLabel() const;
    bool canSend() const;
    bool needsTarget() const;
    bool isAwaitingAnswer() const;
    const QList<TransferFilePtr> &selectedFiles() const { return m_selectedFiles; }
    const QStringList &selectedTargets() const { return m_selectedTargets; }

    Q_INVOKABLE void back();
    Q_INVOKABLE void toggleTarget(const QString &deviceId);
    Q_INVOKABLE void toggleAll();
    Q_INVOKABLE void pickFiles();
    Q_INVOKABLE void pickFolder();
    Q_INVOKABLE void cancelZipping();
    Q_INVOKABLE void setDragging(bool dragging);
    // Files and folders dropped from the desktop (file URLs).
    Q_INVOKABLE void drop(const QList<QUrl> &urls);
    Q_INVOKABLE void removeFile(const QString &fileId);
    Q_INVOKABLE void send();
    // Withdraws the running send's offers that wait for an answer (the receivers are told);
    // transfers already accepted go on.
    Q_INVOKABLE void cancelSend();
    Q_INVOKABLE void openSaveFolder();
    // Takes a transfer that is not running off the progress list (a received one's part files
    // go with it).
    Q_INVOKABLE void removeTransfer(const QString &transferId);
    // Stops a running transfer (or one waiting to resume) from its card; the peer is told.
    Q_INVOKABLE void cancelTransfer(const QString &transferId);
    // The files sent and received before.
    Q_INVOKABLE void openHistory();

Q_SIGNALS:
    void changed();

private:
    TargetChipList *targetsObject() { return &m_targets; }
    SelectedFileList *filesObject() { return &m_files; }
    TransferSessionList *sessionsObject() const;
    void rebuildTargets();
    void showFiles();
    void addFiles(const QList<TransferFilePtr> &files);
    void notice(const QString &text);
    void finishSend(const QString &outcome, bool sentSomewhere);
    QCoro::Task<void> handleDropped(QStringList paths);

    ScreenContext m_context;
    TargetChipList m_targets;
    SelectedFileList m_files;
    QList<TransferFilePtr> m_selectedFiles;
    QStringList m_selectedTargets;
    // The targets shown last: a single target is chosen for the user when it appears.
    QStringList m_shownTargets;
    // The transfers of the running send, and whether the user withdrew it.
    QStringList m_sendIds;
    bool m_sendCancelled = false;
    bool m_sending = false;
    bool m_dragging = false;
    bool m_zipping = false;
    bool m_zipCancelled = false;
    // Shared with a zipping in progress, which may resume after the screen has gone.
    std::shared_ptr<FolderZipper> m_zipper;
};

} // namespace tarvex
