/*
 * Collects files and target devices for a send, runs it and reports how it ended. Changes to the
 * paired list, the connected ids or the user's choice go through rebuildTargets(), which corrects
 * the selection before it fills the chips; changes to the files go through showFiles(), which
 * derives the visible rows from the selected files. Dialogs, zipping and sending are coroutines
 * whose results come back to the model and end in a notice or in added files. A send makes its
 * transfer ids first, and these link it to the service's sessions until finishSend() drops them.
 */
#include "transfer_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/files_to_send.h"
#include "features/transfer/data/save_folder_opener.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shared/providers/app_providers.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <cmath>

namespace tarvex {

QString formatSize(qint64 bytes)
{
    // The unit is chosen before rounding: 1536 bytes give "2 KB", 1048575 bytes give "1024 KB" and
    // 1048576 bytes give "1.0 MB".
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(std::llround(double(bytes) / 1024.0)) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

PeerNames::PeerNames(const std::vector<PairedDeviceRow> &paired)
{
    for (const PairedDeviceRow &device : paired)
        m_names.insert(device.deviceId, device.deviceName);
}

QString PeerNames::of(const QString &peerId, const QString &keptName) const
{
    return m_names.value(peerId, keptName.isEmpty() ? QStringLiteral("相手") : keptName);
}

QVariant TargetChipList::value(const TargetChipRow &row, int role) const
{
    switch (role) {
    case DeviceId: return row.deviceId;
    case DeviceName: return row.deviceName;
    case Selected: return row.selected;
    }
    // An unknown role gives an invalid QVariant, which QML reads as undefined.
    return {};
}

QVariant SelectedFileList::value(const SelectedFileRow &row, int role) const
{
    switch (role) {
    case FileId: return row.fileId;
    case Title: return row.title;
    case SizeText: return row.sizeText;
    case InFolder: return row.inFolder;
    }
    return {};
}

namespace {

QCoro::Task<std::pair<bool, QString>> showSaveFolder(FileTransferService *transfers, SaveFolderOpener *opener)
{
    // Read before the wait and returned with the result, so that a failure notice names the folder
    // that was tried.
    const QString folder = transfers->saveDir();
    const bool shown = opener && co_await opener->open(folder);
    co_return std::pair<bool, QString>(shown, folder);
}

} // namespace

TransferScreenModel::TransferScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    // Without paths there is no zipper: pickFolder() then does nothing and dropped folders are
    // passed over.
    if (m_context.platform->paths)
        m_zipper = std::make_shared<FolderZipper>(*m_context.platform->paths);
    // A chip needs a device that is both paired and connected, so a change in either source
    // rebuilds them.
    followRows(&m_context.providers->pairedDevices(), this, &TransferScreenModel::rebuildTargets);
    connect(m_context.providers, &AppProviders::connectedIdsChanged, this, &TransferScreenModel::rebuildTargets);
    // Whether the running send still waits for an answer follows its transfers' status.
    connect(&m_context.providers->services().transfers(), &FileTransferService::sessions, this, [this] {
        // Outside a send isAwaitingAnswer() is false whatever the sessions' status, so there is
        // nothing to announce.
        if (m_sending)
            Q_EMIT changed();
    });
    rebuildTargets();
}

TransferScreenModel::~TransferScreenModel()
{
    // A zipping in progress holds its own reference to the zipper, so releasing ours would not end
    // it.
    if (m_zipper)
        m_zipper->cancel(); // leaving the screen stops the worker at once
}

TransferSessionList *TransferScreenModel::sessionsObject() const
{
    return &m_context.providers->transferSessions();
}

// The connected paired devices, in the paired list's order; the selection keeps only them.
void TransferScreenModel::rebuildTargets()
{
    const QStringList connected = m_context.providers->connectedIds();
    QStringList current;
    std::vector<TargetChipRow> rows;
    for (const PairedDeviceRow &device : m_context.providers->pairedDevices().rows()) {
        if (!connected.contains(device.deviceId))
            continue;
        current << device.deviceId;
        rows.push_back({device.deviceId, device.deviceName, false});
    }
    // Done before the test for an empty selection below. If the chosen device A disconnects and
    // only a new device B is left, A is dropped here first and B can then become the target.
    m_selectedTargets.removeIf([&](const QString &id) { return !current.contains(id); });
    // One device to send to that was not offered before (the screen opens, or it connects): it
    // is the target. One the user has already seen and left unchosen stays unchosen.
    if (current.size() == 1 && !m_shownTargets.contains(current.first()) && m_selectedTargets.isEmpty())
        m_selectedTargets = current;
    // Updated only after the test above, which compares with the previous list. A device that
    // disconnects and returns in a later rebuild counts as new again.
    m_shownTargets = current;
    for (TargetChipRow &row : rows)
        row.selected = m_selectedTargets.contains(row.deviceId);
    m_targets.replace(std::move(rows));
    Q_EMIT changed();
}

QString TransferScreenModel::allChipLabel() const
{
    if (m_targets.rowCount() < 2)
        return {};
    // Comparing sizes is enough, because rebuildTargets() keeps only ids that have a chip.
    return m_selectedTargets.size() == m_targets.rowCount() ? QStringLiteral("全解除") : QStringLiteral("全選択");
}

QString TransferScreenModel::totalText() const
{
    qint64 total = 0;
    for (const TransferFilePtr &file : m_selectedFiles)
        total += file->fileSize;
    return QStringLiteral("合計: ") + formatSize(total);
}

QString TransferScreenModel::sendLabel() const
{
    if (m_sending)
        return QStringLiteral("送信中...");
    if (m_selectedTargets.size() >= 2)
        return QString::number(m_selectedTargets.size()) + QStringLiteral(" 台へ一斉送信");
    return QStringLiteral("送信");
}

bool TransferScreenModel::canSend() const
{
    return !m_sending && !m_selectedFiles.isEmpty() && !m_selectedTargets.isEmpty();
}

bool TransferScreenModel::needsTarget() const
{
    return !m_sending && hasTargets() && m_selectedTargets.isEmpty();
}

bool TransferScreenModel::isAwaitingAnswer() const
{
    if (!m_sending || m_sendCancelled)
        return false;
    const FileTransferService &transfers = m_context.providers->services().transfers();
    // The ids exist before their sessions may, so an id without a session counts as not waiting.
    // One pending receiver is enough for true.
    return std::any_of(m_sendIds.begin(), m_sendIds.end(), [&](const QString &id) {
        const TransferSessionPtr session = transfers.sessionById(id);
        return session && session->status == TransferStatus::pending;
    });
}

void TransferScreenModel::back()
{
    m_context.router->back();
}

void TransferScreenModel::toggleTarget(const QString &deviceId)
{
    // removeOne() returns false when the id was not selected, which makes this a toggle. A single
    // device switched off here stays off in the rebuild, since it is already among the shown
    // targets.
    if (!m_selectedTargets.removeOne(deviceId))
        m_selectedTargets << deviceId;
    rebuildTargets();
}

void TransferScreenModel::toggleAll()
{
    // A partial selection is completed, not cleared: with one of three chosen the other two are
    // added, and only the next call clears all three.
    if (m_selectedTargets.size() == m_targets.rowCount()) {
        m_selectedTargets.clear();
    } else {
        for (const TargetChipRow &row : m_targets.rows())
            if (!m_selectedTargets.contains(row.deviceId))
                m_selectedTargets << row.deviceId;
    }
    rebuildTargets();
}

void TransferScreenModel::notice(const QString &text)
{
    m_context.notices->post(this, text);
}

// Has to follow each change to m_selectedFiles, as the visible rows are a separate copy. It also
// emits the signal for the properties computed from the selection, such as totalText and canSend.
void TransferScreenModel::showFiles()
{
    std::vector<SelectedFileRow> rows;
    for (const TransferFilePtr &file : std::as_const(m_selectedFiles))
        rows.push_back({file->fileId, file->relativePath.value_or(file->fileName),
                        formatSize(file->fileSize), file->relativePath.has_value()});
    m_files.replace(std::move(rows));
    Q_EMIT changed();
}

void TransferScreenModel::addFiles(const QList<TransferFilePtr> &files)
{
    m_selectedFiles.append(files);
    showFiles();
}

void TransferScreenModel::removeFile(const QString &fileId)
{
    m_selectedFiles.removeIf([&](const TransferFilePtr &file) { return file->fileId == fileId; });
    showFiles();
}

void TransferScreenModel::pickFiles()
{
    if (!m_context.platform->folderPicker)
        return;
    QCoro::connect(m_context.platform->folderPicker->pickFiles(), this, [this](const platform::Pick<QStringList> &pick) {
        if (pick.outcome == platform::PickOutcome::unavailable)
            notice(QStringLiteral("ファイル選択ダイアログを開けませんでした"));
        // Outcomes other than a pick, such as a closed dialog, end here; only an unavailable
        // dialog has given a notice.
        if (pick.outcome != platform::PickOutcome::picked)
            return;
        addFiles(pickedFiles(pick.value));
    });
}

void TransferScreenModel::pickFolder()
{
    if (!m_context.platform->folderPicker || !m_zipper)
        return;
    QCoro::connect(m_context.platform->folderPicker->pickFolder(), this, [this](const platform::Pick<QString> &folder) {
        if (folder.outcome == platform::PickOutcome::unavailable)
            notice(QStringLiteral("フォルダ選択ダイアログを開けませんでした"));
        if (folder.outcome != platform::PickOutcome::picked)
            return;
        m_zipping = true;
        // Reset for each zipping, so that an earlier cancel does not silence the empty-folder
        // notice of this one.
        m_zipCancelled = false;
        Q_EMIT changed();
        const std::shared_ptr<FolderZipper> zipper = m_zipper;
        // The lambda captures nothing and gets the zipper and path as parameters. Parameters are
        // copied into the coroutine and live until it ends, while captures would go with the
        // lambda object when this callback returns, with the zipping still waiting. The shared
        // pointer thus keeps the zipper alive even if the screen goes.
        auto zipped = [](std::shared_ptr<FolderZipper> z, QString path)
            -> QCoro::Task<Result<std::optional<TransferFilePtr>>> { co_return co_await z->zipFolder(path); };
        const QString path = folder.value;
        QCoro::connect(zipped(zipper, path), this, [this, path](const Result<std::optional<TransferFilePtr>> &result) {
            // Three results are possible: an error, a zipped file, or success without a file. The
            // last means an empty folder unless the user cancelled. A file that was finished in
            // spite of a cancel is still added.
            if (!result) {
                FolderZipper::logFolderError(QStringLiteral("pickFolder"), path, result.error());
                notice(QStringLiteral("フォルダの読み込みに失敗しました: ") + result.error());
            } else if (result.value()) {
                addFiles({*result.value()});
            } else if (!m_zipCancelled) {
                notice(QStringLiteral("フォルダ内にファイルがありません"));
            }
            m_zipping = false;
            Q_EMIT changed();
        });
    });
}

void TransferScreenModel::cancelZipping()
{
    // Set before the worker is told to stop, so the flag is in place whenever the result arrives.
    // m_zipping stays true until then.
    m_zipCancelled = true;
    if (m_zipper)
        m_zipper->cancel();
    notice(QStringLiteral("キャンセルしました"));
}

void TransferScreenModel::setDragging(bool dragging)
{
    // Repeated drag events with the same state emit no signal.
    if (dragging == m_dragging)
        return;
    m_dragging = dragging;
    Q_EMIT changed();
}

void TransferScreenModel::drop(const QList<QUrl> &urls)
{
    setDragging(false);
    QStringList paths;
    // Other URLs are left out; if none remain, handleDropped() reports that no file was found.
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            paths << url.toLocalFile();
    launch(handleDropped(paths));
}

// Folders are zipped one after the other; everything found is added at once at the end. The
// screen may go away during a zipping: nothing of it is touched after that. A cancelled zipping
// skips the drop's other folders too, and is not reported as finding nothing.
QCoro::Task<void> TransferScreenModel::handleDropped(QStringList paths)
{
    const QPointer<TransferScreenModel> self(this);
    // A local reference, because the member goes with the screen while zipFolder() may still be
    // running.
    const std::shared_ptr<FolderZipper> zipper = m_zipper;
    QList<TransferFilePtr> held;
    bool cancelled = false;
    for (const QString &path : std::as_const(paths)) {
        const QFileInfo info(path); // follows symbolic links
        if (info.isDir() && zipper && !cancelled) {
            m_zipping = true;
            m_zipCancelled = false;
            Q_EMIT changed();
            const Result<std::optional<TransferFilePtr>> zipped = co_await zipper->zipFolder(path);
            // Needed after the wait and before any member is used: the screen may have been
            // destroyed in the meantime.
            if (!self)
                co_return;
            if (!zipped) {
                FolderZipper::logFolderError(QStringLiteral("dropped"), path, zipped.error());
                notice(QStringLiteral("フォルダの読み込みに失敗しました: ") + info.fileName()
                       + QStringLiteral(" (") + zipped.error() + QStringLiteral(")"));
            } else if (zipped.value()) {
                held << *zipped.value();
            }
            // Kept in a local that is never reset during this drop. With folder A, file b and
            // folder C dropped and A cancelled, b is still added and C is skipped.
            cancelled = m_zipCancelled;
            m_zipping = false;
            Q_EMIT changed();
        } else if (info.isFile()) {
            held << droppedFile(path);
        }
    }
    if (!held.isEmpty())
        addFiles(held);
    else if (!cancelled)
        notice(QStringLiteral("ファイルが見つかりませんでした"));
}

void TransferScreenModel::send()
{
    if (!canSend())
        return;
    m_sending = true;
    m_sendCancelled = false;
    m_sendIds.clear();
    // One id for each target, in the same order. They are made before the send starts so that
    // isAwaitingAnswer() and cancelSend() can find its sessions while it runs.
    for (qsizetype i = 0; i < m_selectedTargets.size(); ++i)
        m_sendIds << FileTransferService::newTransferId();
    Q_EMIT changed();
    FileTransferService &transfers = m_context.providers->services().transfers();
    // The send works on its own list, so files added or removed on the screen meanwhile do not
    // change it.
    const QList<TransferFilePtr> files = m_selectedFiles;
    if (m_selectedTargets.size() == 1) {
        QCoro::connect(transfers.sendFiles(m_selectedTargets.first(), files, m_sendIds.first()), this,
                       [this](bool sent) {
                           finishSend(sent ? QStringLiteral("送信が完了しました")
                                           : QStringLiteral("送信できませんでした（相手が拒否、または切断）"),
                                      sent);
                       });
        return;
    }
    QCoro::connect(transfers.sendFilesToMany(m_selectedTargets, files, m_sendIds), this,
                   [this](const FileTransferService::SendResults &results) {
                       // The second part of each result tells whether that device got the files.
                       // With three targets and two successes the notice reads "3 台中 2 台へ送信完了",
                       // and the send counts as having succeeded somewhere.
                       const auto sent = std::count_if(results.begin(), results.end(),
                                                       [](const auto &r) { return r.second; });
                       finishSend(QString::number(results.size()) + QStringLiteral(" 台中 ")
                                      + QString::number(sent) + QStringLiteral(" 台へ送信完了"),
                                  sent > 0);
                   });
}

// A withdrawn send says so instead of reporting a refusal; the files stay for another try.
void TransferScreenModel::finishSend(const QString &outcome, bool sentSomewhere)
{
    m_sending = false;
    m_sendIds.clear();
    // The withdrawal is reported only if nobody received the files. If one offer was withdrawn and
    // another device accepted and got them, the normal outcome is shown.
    notice(m_sendCancelled && !sentSomewhere ? QStringLiteral("送信をキャンセルしました") : outcome);
    // One successful receiver is enough to clear the files, even if others failed.
    if (sentSomewhere)
        m_selectedFiles.clear();
    // Its signal also announces that m_sending is false again, so it is called even when the files
    // stay.
    showFiles();
}

void TransferScreenModel::cancelSend()
{
    if (!m_sending)
        return;
    FileTransferService &transfers = m_context.providers->services().transfers();
    bool withdrew = false;
    for (const QString &id : std::as_const(m_sendIds))
        withdrew = transfers.cancelOffer(id) || withdrew;
    // A later call that finds nothing to withdraw must not erase an earlier withdrawal. m_sending
    // stays true here; finishSend() ends the send when its result arrives.
    m_sendCancelled = m_sendCancelled || withdrew;
    Q_EMIT changed();
}

void TransferScreenModel::removeTransfer(const QString &transferId)
{
    launch(m_context.providers->services().transfers().removeTransfer(transferId));
}

void TransferScreenModel::cancelTransfer(const QString &transferId)
{
    launch(m_context.providers->services().transfers().cancelTransfer(transferId));
}

void TransferScreenModel::openHistory()
{
    m_context.router->push(AppRouter::kTransferHistory);
}

void TransferScreenModel::openSaveFolder()
{
    // The opener may be null; the result is then false and the notice still tells the user where
    // the files are saved.
    QCoro::connect(showSaveFolder(&m_context.providers->services().transfers(), m_context.folderOpener), this,
                   [this](const std::pair<bool, QString> &result) {
                       if (!result.first)
                           notice(QStringLiteral("フォルダを開けませんでした\n保存先: ") + result.second);
                   });
}

} // namespace tarvex
