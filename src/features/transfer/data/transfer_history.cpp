/*
 * Keeps the list of finished files in memory and mirrors it to a JSON file. Loading happens once,
 * in the constructor; after that the list in memory leads and each write replaces the whole file.
 * An addition starts a timer whose timeout writes the file, while clearing writes immediately and
 * destruction writes only if the timer is still running. Finished sessions are rebuilt from the
 * flat list by grouping entries with the same transfer id.
 */
#include "transfer_history.h"

#include "transfer_log.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <map>

namespace tarvex::transfer {

namespace {

Json entryJson(const TransferHistoryEntry &entry)
{
    return Json::object({{"transferId", entry.transferId.toStdString()},
                         {"direction", toString(entry.direction)},
                         {"fileName", entry.fileName.toStdString()},
                         {"path", entry.path.toStdString()},
                         {"peerId", entry.peerId.toStdString()},
                         {"peerName", entry.peerName.toStdString()},
                         {"size", entry.size},
                         {"finishedAt", entry.finishedAt.toMSecsSinceEpoch()}});
}

// Reads what entryJson writes. A missing or wrongly typed field rejects the entry, except
// peerName, which falls back to an empty name.
std::optional<TransferHistoryEntry> entryOf(const Json &json)
{
    const std::optional<QString> transferId = jsonString(json, "transferId");
    const std::optional<QString> direction = jsonString(json, "direction");
    const std::optional<QString> fileName = jsonString(json, "fileName");
    const std::optional<QString> path = jsonString(json, "path");
    const std::optional<QString> peerId = jsonString(json, "peerId");
    const auto size = json.find("size");
    const auto finished = json.find("finishedAt");
    if (!transferId || !direction || !fileName || !path || !peerId || size == json.end()
        || !size->is_number_integer() || finished == json.end() || !finished->is_number_integer())
        return std::nullopt;
    TransferHistoryEntry entry;
    entry.transferId = *transferId;
    // Any text other than "send" counts as received.
    entry.direction = *direction == QLatin1String("send") ? TransferDirection::send : TransferDirection::receive;
    entry.fileName = *fileName;
    entry.path = *path;
    entry.peerId = *peerId;
    entry.peerName = jsonString(json, "peerName").value_or(QString());
    entry.size = size->get<qint64>();
    entry.finishedAt = QDateTime::fromMSecsSinceEpoch(finished->get<qint64>(), Qt::UTC);
    return entry;
}

} // namespace

TransferHistory::TransferHistory(QString filePath, QObject *parent)
    : QObject(parent), m_path(std::move(filePath))
{
    m_pendingWrite.setSingleShot(true);
    m_pendingWrite.setInterval(kWriteDelay);
    // Nobody waits for a timed write, so its failure can only be logged; callers of flush() and
    // clear() get the status themselves.
    connect(&m_pendingWrite, &QTimer::timeout, this, [this] {
        if (Status written = flush(); !written)
            logFailure("転送履歴の保存に失敗しました: ", written.error());
    });
    load();
}

TransferHistory::~TransferHistory()
{
    // A running timer means there are additions not yet on disk. Without it the file is left
    // untouched.
    if (m_pendingWrite.isActive())
        if (Status written = flush(); !written)
            logFailure("転送履歴の保存に失敗しました: ", written.error());
}

void TransferHistory::load()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        logFailure("転送履歴の読み込みに失敗しました: ", file.errorString());
        return;
    }
    const std::optional<Json> json = parseJsonObject(file.readAll());
    // Points into json, which therefore has to stay alive until the loop below is done.
    const Json *list = json && json->contains("entries") ? &(*json)["entries"] : nullptr;
    if (!list || !list->is_array()) {
        logFailure("転送履歴の読み込みに失敗しました: ", QStringLiteral("not a history file"));
        return;
    }
    // An entry that cannot be read is skipped on its own and the others are kept.
    for (const Json &item : *list)
        if (std::optional<TransferHistoryEntry> entry = entryOf(item))
            m_entries.push_back(std::move(*entry));
    // Drops the oldest from the front: of 620 entries the first 120 go. The check also keeps the
    // subtraction from reaching before the beginning of a shorter list.
    if (m_entries.size() > size_t(kMaxEntries))
        m_entries.erase(m_entries.begin(), m_entries.end() - kMaxEntries);
}

void TransferHistory::add(TransferHistoryEntry entry)
{
    m_entries.push_back(std::move(entry));
    if (m_entries.size() > size_t(kMaxEntries))
        m_entries.pop_front();
    // A running timer is not restarted, so a steady stream of additions cannot put the write off.
    // With additions at 0 and 300 ms, both are written at about 500 ms.
    if (!m_pendingWrite.isActive())
        m_pendingWrite.start();
    Q_EMIT changed();
}

Status TransferHistory::clear()
{
    m_entries.clear();
    m_pendingWrite.stop();
    Status written = flush();
    // Emitted even when the write failed, because the list in memory is empty either way.
    Q_EMIT changed();
    return written;
}

Status TransferHistory::flush()
{
    // This write covers all entries, so a pending one would only repeat it.
    m_pendingWrite.stop();
    Json list = Json::array();
    for (const TransferHistoryEntry &entry : m_entries)
        list.push_back(entryJson(entry));
    // QSaveFile does not create missing folders.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Writes to a temporary file that replaces the real one only at commit, so an interrupted
    // write leaves the previous history intact.
    QSaveFile file(m_path);
    // Names of files and devices are the user's own business: the file is the user's alone.
    if (!file.open(QIODevice::WriteOnly))
        return Status::failure(file.errorString());
    // Set before any content is written, so the names are never in a file with wider permissions.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(dumpJson(Json::object({{"entries", std::move(list)}})));
    // Also fails if the write above did, which is why that result is not checked separately.
    if (!file.commit())
        return Status::failure(file.errorString());
    return Status::success();
}

QList<TransferSessionPtr> TransferHistory::finishedSessions(const QSet<QString> &except) const
{
    QList<TransferSessionPtr> sessions;
    std::map<QString, TransferSessionPtr> byId;
    for (const TransferHistoryEntry &entry : m_entries) {
        if (except.contains(entry.transferId))
            continue;
        // Looking up a new id inserts a null pointer; filling it through the reference stores the
        // session in the map too. The list, not the map, keeps the order in which transfers first
        // appear.
        TransferSessionPtr &session = byId[entry.transferId];
        if (!session) {
            session = std::make_shared<TransferSession>(entry.transferId, entry.direction,
                                                        QList<TransferFilePtr>(), entry.peerId,
                                                        TransferStatus::completed);
            session->peerName = entry.peerName;
            sessions << session;
        }
        // Entries hold no file id, so the position in the session serves as one: three files of a
        // transfer become "0", "1" and "2". The count is taken before the file is appended.
        auto file = std::make_shared<TransferFile>(QString::number(session->files.size()), entry.fileName,
                                                   entry.size, TransferFile::kDefaultMimeType,
                                                   entry.path, std::nullopt);
        file->status = TransferStatus::completed;
        file->progress = 1.0;
        session->files << std::move(file);
    }
    return sessions;
}

} // namespace tarvex::transfer
