/*
 * Turns the stored transfer history into list rows and carries out what the user does with a row.
 * The list is rebuilt whole from the service's history: at construction, shortly after the history
 * reports a change, and when an action finds that a row's file has gone. Opening a file and
 * showing it in its folder both start with the same check that it is still there, then run as
 * coroutines whose result returns to the model, which posts a notice on failure.
 */
#include "transfer_history_screen.h"

#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/save_folder_opener.h"
#include "features/transfer/data/transfer_history.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "shared/providers/app_providers.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QSet>

namespace tarvex {

QVariant TransferHistoryList::value(const TransferHistoryRow &row, int role) const
{
    switch (role) {
    case FileName: return row.fileName;
    case Path: return row.path;
    case DetailLine: return row.detailLine;
    case Outgoing: return row.outgoing;
    case Missing: return row.missing;
    }
    return {};
}

namespace {

// Takes all it needs as arguments and uses nothing of the model, so it can finish after the screen
// has gone. The path is taken by value because the coroutine still needs it after its first wait.
QCoro::Task<bool> showItem(platform::FileManager *fileManager, SaveFolderOpener *opener, QString path)
{
    // No co_await inside && or ?: here: g++ 12 has mishandled awaits in such expressions.
    if (fileManager) {
        const bool shown = co_await fileManager->showItem(path);
        if (shown)
            co_return true;
    }
    // No file manager takes the selection: the folder alone is better than nothing.
    if (!opener)
        co_return false;
    const bool opened = co_await opener->open(QFileInfo(path).absolutePath());
    co_return opened;
}

} // namespace

TransferHistoryScreenModel::TransferHistoryScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    transfer::TransferHistory &history = m_context.providers->services().transfers().history();
    m_pendingReload.setSingleShot(true);
    m_pendingReload.setInterval(200);
    connect(&m_pendingReload, &QTimer::timeout, this, &TransferHistoryScreenModel::reload);
    connect(&history, &transfer::TransferHistory::changed, this, [this] {
        // A running wait is not restarted: changes at 0, 50 and 190 ms give one reload at 200 ms.
        // Restarting each time would hold the list back for as long as changes kept coming.
        if (!m_pendingReload.isActive())
            m_pendingReload.start();
    });
    reload();
}

void TransferHistoryScreenModel::reload()
{
    const auto &entries =
        m_context.providers->services().transfers().history().entries();
    const PeerNames names(m_context.providers->pairedDevices().rows());
    std::vector<TransferHistoryRow> rows;
    rows.reserve(entries.size());
    QSet<QString> listed;
    // Walked from the back, so that of two entries with the same id the later one is met first and
    // kept.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const transfer::TransferHistoryEntry &entry = *it;
        const bool outgoing = entry.direction == TransferDirection::send;
        const QString peer = names.of(entry.peerId, entry.peerName);
        TransferHistoryRow row;
        // One transfer can carry several files and one path can occur in several transfers, so
        // only both together identify a row.
        row.id = entry.transferId + QLatin1Char('\n') + entry.path;
        row.fileName = entry.fileName;
        row.path = entry.path;
        row.outgoing = outgoing;
        // The no-break space keeps a size such as "4.8 MB" together when the line wraps.
        row.detailLine = peer + (outgoing ? QStringLiteral(" へ") : QStringLiteral(" から")) + QStringLiteral(" ・ ")
                       + formatSize(entry.size).replace(QLatin1Char(' '), QChar(0x00A0)) + QStringLiteral(" ・ ")
                       + entry.finishedAt.toLocalTime().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
        row.missing = !QFileInfo(entry.path).isFile();
        // A file noted twice (resumed after a restart) is listed once, as its newest note.
        if (!listed.contains(row.id)) {
            // The id is noted before the row is moved from; afterwards it could not be relied on.
            listed.insert(row.id);
            rows.push_back(std::move(row));
        }
    }
    m_entries.replace(std::move(rows));
    Q_EMIT changed();
}

void TransferHistoryScreenModel::back()
{
    m_context.router->back();
}

std::optional<QString> TransferHistoryScreenModel::existingFile(int row)
{
    const std::vector<TransferHistoryRow> &rows = m_entries.rows();
    if (row < 0 || row >= int(rows.size()))
        return std::nullopt;
    // A copy, because reload() below replaces the rows while the path is still needed for the
    // notice.
    const QString path = rows[size_t(row)].path;
    if (QFileInfo(path).isFile())
        return path;
    // Checked again now: it may have gone since the list was made.
    reload();
    notice(QStringLiteral("ファイルが見つかりません（移動または削除されました）\n") + path);
    return std::nullopt;
}

void TransferHistoryScreenModel::open(int row)
{
    const std::optional<QString> path = existingFile(row);
    if (!path)
        return;
    SaveFolderOpener *opener = m_context.folderOpener;
    if (!opener) {
        notice(QStringLiteral("ファイルを開けませんでした"));
        return;
    }
    // With this as the context, the callback is not run once the model has been destroyed.
    QCoro::connect(opener->open(*path), this, [this](bool opened) {
        if (!opened)
            notice(QStringLiteral("ファイルを開けませんでした"));
    });
}

void TransferHistoryScreenModel::showInFolder(int row)
{
    const std::optional<QString> path = existingFile(row);
    if (!path)
        return;
    QCoro::connect(showItem(m_context.platform ? m_context.platform->fileManager : nullptr, m_context.folderOpener, *path),
                   this, [this](bool shown) {
                       if (!shown)
                           notice(QStringLiteral("フォルダを開けませんでした"));
                   });
}

void TransferHistoryScreenModel::clear()
{
    if (Status cleared = m_context.providers->services().transfers().history().clear(); !cleared)
        notice(QStringLiteral("履歴を消去できませんでした: ") + cleared.error());
}

void TransferHistoryScreenModel::notice(const QString &text)
{
    m_context.notices->post(this, text);
}

} // namespace tarvex
