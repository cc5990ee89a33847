/*
 * Keeps a text file for each transfer, so that a later run can pick it up again. The first line is
 * the whole record as JSON; each later line reports one file as completed or failed, and reading
 * replays those lines over the first. A record must be saved before outcomes are noted, because
 * appending refuses to create a file. Loading also tidies up, deleting unreadable records and
 * expired ones with their unfinished part files. A separate list remembers folders that hold part
 * files, mirrored in memory after its first use. Write failures are logged and not returned to the
 * caller.
 */
#include "transfer_journal.h"

#include "save_folder_paths.h"
#include "transfer_log.h"
#include "util/json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace tarvex::transfer {

namespace {

// Compares with the names toString gives, the same ones recordJson writes, so the two directions
// cannot drift apart. An unknown name gives nothing and leaves the choice to the caller.
std::optional<TransferStatus> statusNamed(const std::string &name)
{
    for (TransferStatus status : {TransferStatus::pending, TransferStatus::rejected,
                                  TransferStatus::transferring, TransferStatus::reconnecting,
                                  TransferStatus::completed, TransferStatus::error})
        if (name == toString(status))
            return status;
    return std::nullopt;
}

Json recordJson(const TransferRecord &record)
{
    const TransferSession &session = *record.session;
    Json files = Json::array();
    for (const TransferFilePtr &file : session.files) {
        // The status and paths are added to the file's own metadata object, so fromMeta can read
        // the same entry back.
        Json entry = file->toMeta();
        entry["status"] = toString(file->status);
        if (file->localPath)
            entry["localPath"] = file->localPath->toStdString();
        if (const auto modified = record.sourceModified.find(file->fileId);
            modified != record.sourceModified.end())
            entry["sourceModified"] = modified->second;
        files.push_back(std::move(entry));
    }
    Json json = Json::object({{"direction", toString(session.direction)},
                              {"transferId", session.transferId.toStdString()},
                              {"peerId", session.peerId.toStdString()},
                              {"files", std::move(files)}});
    // Left out when empty; recordOf reads a missing saveRoot back as an empty string.
    if (!record.saveRoot.isEmpty())
        json["saveRoot"] = record.saveRoot.toStdString();
    return json;
}

std::optional<TransferRecord> recordOf(const Json &json)
{
    const std::optional<QString> direction = jsonString(json, "direction");
    const std::optional<QString> transferId = jsonString(json, "transferId");
    const std::optional<QString> peerId = jsonString(json, "peerId");
    const auto files = json.find("files");
    // Without these four fields the record cannot be rebuilt, and the caller treats it as
    // unreadable.
    if (!direction || !transferId || !peerId || files == json.end() || !files->is_array())
        return std::nullopt;
    TransferRecord record;
    record.saveRoot = jsonString(json, "saveRoot").value_or(QString());
    QList<TransferFilePtr> list;
    for (const Json &entry : *files) {
        Result<TransferFile> file = TransferFile::fromMeta(entry);
        const auto status = entry.find("status");
        // One bad file entry rejects the whole record rather than bringing back a transfer with a
        // file missing.
        if (!file || status == entry.end() || !status->is_string())
            return std::nullopt;
        auto made = std::make_shared<TransferFile>(std::move(file.value()));
        // A status name this build does not know counts as an error, so the file is not mistaken
        // for a completed one.
        made->status = statusNamed(status->get_ref<const std::string &>()).value_or(TransferStatus::error);
        made->localPath = jsonString(entry, "localPath");
        if (const auto modified = entry.find("sourceModified");
            modified != entry.end() && modified->is_number_integer())
            record.sourceModified[made->fileId] = modified->get<qint64>();
        list << std::move(made);
    }
    // Any direction other than "send" is read as a reception; load() then keeps the record only if
    // its file name fits that direction.
    const TransferDirection way =
        *direction == QLatin1String("send") ? TransferDirection::send : TransferDirection::receive;
    // The session's own status is not stored: whatever it was when the program ended, it comes
    // back as reconnecting.
    record.session = std::make_shared<TransferSession>(*transferId, way, std::move(list), *peerId,
                                                       TransferStatus::reconnecting);
    return record;
}

// A line appended to a record: a file's completion and where it was saved, if anywhere, or the
// failure that took a completion back.
void applyCompletion(TransferRecord &record, const Json &line)
{
    const std::optional<QString> completed = jsonString(line, "completed");
    const std::optional<QString> failed = jsonString(line, "failed");
    for (const TransferFilePtr &file : std::as_const(record.session->files)) {
        if (completed && file->fileId == *completed) {
            file->status = TransferStatus::completed;
            // Replaces the path from the first line too, so a completion without a localPath
            // clears it.
            file->localPath = jsonString(line, "localPath");
        } else if (failed && file->fileId == *failed) {
            file->status = TransferStatus::error;
            file->localPath.reset();
        }
    }
}

// The record and its completions. A last line cut short by a crash is left out.
std::optional<TransferRecord> readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The first line must parse, or there is nothing to apply the others to and the record counts
    // as unreadable.
    const QList<QByteArray> lines = file.readAll().split('\n');
    const std::optional<Json> head = lines.isEmpty() ? std::nullopt : parseJsonObject(lines.first());
    std::optional<TransferRecord> record = head ? recordOf(*head) : std::nullopt;
    if (!record)
        return std::nullopt;
    // Applied in the order they were appended, so the last word on a file wins: completed followed
    // by failed ends as an error with no saved path.
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (const std::optional<Json> line = parseJsonObject(lines.at(i)))
            applyCompletion(*record, *line);
    return record;
}

// The part files of the files a reception has not completed.
QStringList partFilesOf(const TransferRecord &record)
{
    QStringList parts;
    // A send yields no paths, so expiring one deletes only its record and leaves the source files
    // alone.
    if (record.session->direction == TransferDirection::receive)
        for (const TransferFilePtr &file : std::as_const(record.session->files))
            if (file->status != TransferStatus::completed)
                parts << record.partPath(*file);
    return parts;
}

// When the record or any of its part files last changed: chunks keep part files fresh.
QDateTime lastChange(const QString &recordPath, const TransferRecord &record)
{
    // Starts from the record itself, which covers sends and receptions whose part files do not
    // exist yet.
    QDateTime newest = QFileInfo(recordPath).lastModified();
    for (const QString &part : partFilesOf(record))
        if (const QFileInfo info(part); info.exists())
            newest = std::max(newest, info.lastModified());
    return newest;
}

} // namespace

QString partFileName(const QString &transferId, const QString &fileId)
{
    // Transfer "t1" and file "f2" give ".t1_f2.part"; the leading dot hides it from ordinary
    // folder listings.
    return QLatin1Char('.') + transferId + QLatin1Char('_') + fileId + QStringLiteral(".part");
}

QString relativeFolderOf(const TransferFile &file)
{
    if (!file.relativePath)
        return QString();
    const qsizetype slash = file.relativePath->lastIndexOf(QLatin1Char('/'));
    // "a/b/c.txt" gives "a/b". Both "c.txt" (no slash, -1) and "/c.txt" (slash at 0) give an empty
    // folder.
    return slash > 0 ? file.relativePath->left(slash) : QString();
}

QString TransferRecord::partPath(const TransferFile &file) const
{
    const QString name = partFileName(session->transferId, file.fileId);
    const QString folder = relativeFolderOf(file);
    // Computed from the record alone, so a restart finds the same file again: root "/srv/in" and
    // folder "a/b" give "/srv/in/a/b/.t1_f2.part".
    return QDir(saveRoot).filePath(folder.isEmpty() ? name : folder + QLatin1Char('/') + name);
}

TransferJournal::TransferJournal(QString folder) : m_folder(std::move(folder)) {}

QString TransferJournal::pathOf(TransferDirection direction, const QString &transferId) const
{
    // Hashing turns an id of any length or content, slashes included, into 32 hex digits that are
    // valid as a file name. The direction is part of the key, so a send and a reception with the
    // same id keep separate records.
    const QByteArray key = QByteArray(toString(direction)) + ':' + transferId.toUtf8();
    const QString name = QString::fromLatin1(
        QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32));
    return QDir(m_folder).filePath(name + QStringLiteral(".json"));
}

void TransferJournal::save(const TransferRecord &record)
{
    if (!QDir().mkpath(m_folder)) {
        logFailure("転送の記録フォルダを作成できませんでした: ", m_folder);
        return;
    }
    // QSaveFile writes to a temporary file and swaps it in on commit, so a failure halfway leaves
    // the previous record whole. The swap also drops lines appended earlier; their outcomes
    // survive only if the given record already carries them. The closing newline lets the next
    // append start its own line.
    QSaveFile file(pathOf(record.session->direction, record.session->transferId));
    if (!file.open(QIODevice::WriteOnly) || file.write(dumpJson(recordJson(record)) + '\n') < 0
        || !file.commit())
        logFailure("転送の記録を保存できませんでした: ", file.errorString());
}

void TransferJournal::noteCompleted(TransferDirection direction, const QString &transferId,
                                    const TransferFile &file)
{
    // Only this line is added, so finishing one file of a large transfer does not rewrite the
    // whole record.
    Json line = Json::object({{"completed", file.fileId.toStdString()}});
    if (file.localPath)
        line["localPath"] = file.localPath->toStdString();
    append(direction, transferId, line);
}

void TransferJournal::noteFailed(TransferDirection direction, const QString &transferId,
                                 const QString &fileId)
{
    append(direction, transferId, Json::object({{"failed", fileId.toStdString()}}));
}

void TransferJournal::append(TransferDirection direction, const QString &transferId, const Json &line)
{
    QFile record(pathOf(direction, transferId));
    // Opening for append would create a missing file, so the existence check keeps a late outcome
    // from leaving a record with no first line after its removal.
    if (!record.exists() || !record.open(QIODevice::Append)
        || record.write(dumpJson(line) + '\n') < 0)
        logFailure("転送の記録を更新できませんでした: ", record.errorString());
}

void TransferJournal::remove(TransferDirection direction, const QString &transferId)
{
    // A record that is already gone counts as removed, so repeating the call logs nothing.
    if (const std::optional<QString> failed = removeIfPresent(pathOf(direction, transferId)))
        logFailure("転送の記録を削除できませんでした: ", *failed);
}

namespace {
// Has no ".json" ending, so load() does not take the list for an unreadable record and delete it.
const QString kPartFoldersName = QStringLiteral("part-folders");
}

void TransferJournal::readPartFolders()
{
    if (m_partFolders)
        return;
    // Set before the file is opened, so a missing list counts as empty and is not looked for
    // again.
    m_partFolders.emplace();
    QFile file(QDir(m_folder).filePath(kPartFoldersName));
    if (!file.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            m_partFolders->insert(QString::fromUtf8(line));
}

void TransferJournal::notePartFolder(const QString &folder)
{
    readPartFolders();
    // A known folder needs no second line. One with a newline in its name would be read back as
    // two folders, so it is not noted.
    if (m_partFolders->contains(folder) || folder.contains(QLatin1Char('\n')))
        return;
    QFile file(QDir(m_folder).filePath(kPartFoldersName));
    if (!QDir().mkpath(m_folder) || !file.open(QIODevice::Append)
        || file.write(folder.toUtf8() + '\n') < 0) {
        logFailure("転送の記録を更新できませんでした: ", file.errorString());
        return;
    }
    // Remembered only after the write was accepted; after a failure the next call for this folder
    // tries again.
    m_partFolders->insert(folder);
}

QStringList TransferJournal::partFolders()
{
    readPartFolders();
    QStringList folders(m_partFolders->begin(), m_partFolders->end());
    // A QSet has no fixed order, so sorting gives callers the same sequence for the same folders.
    folders.sort();
    return folders;
}

void TransferJournal::keepPartFolders(const QStringList &folders)
{
    readPartFolders();
    const QSet<QString> kept(folders.begin(), folders.end());
    // Compared as sets, so a different order or a repeated folder alone does not cause a rewrite.
    if (kept == *m_partFolders)
        return;
    QByteArray text;
    for (const QString &folder : std::as_const(folders))
        text += folder.toUtf8() + '\n';
    QSaveFile file(QDir(m_folder).filePath(kPartFoldersName));
    if (!QDir().mkpath(m_folder) || !file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit()) {
        logFailure("転送の記録を更新できませんでした: ", file.errorString());
        return;
    }
    // Changed only after the commit, so a failed write leaves memory matching the old list still
    // on disk.
    m_partFolders = kept;
}

QList<TransferRecord> TransferJournal::load(const QDateTime &now, std::chrono::milliseconds maxAge)
{
    QList<TransferRecord> kept;
    const QDir dir(m_folder);
    // Sorted by file name, which is a hash, so the order says nothing about when the transfers
    // were made.
    const QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        std::optional<TransferRecord> record = readRecord(path);
        // A record's name is its transfer's: one that does not match was not written here.
        if (record && pathOf(record->session->direction, record->session->transferId) != path)
            record.reset();
        if (!record) {
            logFailure("読み取れない転送の記録を削除しました: ", path);
            if (const std::optional<QString> failed = removeIfPresent(path))
                logFailure("転送の記録を削除できませんでした: ", *failed);
            continue;
        }
        // Only a greater age expires: with maxAge 1000 ms, a change 1000 ms ago is kept and one
        // 1001 ms ago is not. A change dated after now gives a negative age and is kept.
        if (lastChange(path, *record).msecsTo(now) > maxAge.count()) {
            qCInfo(lcTransfer).noquote()
                << QStringLiteral("7 日以上再開されなかった転送を削除しました: ")
                       + record->session->transferId;
            // Part files go before the record, because their paths are worked out from it. If the
            // program stops in between, the record is still there for the next load to finish the
            // job.
            for (const QString &part : partFilesOf(*record))
                if (const std::optional<QString> failed = removeIfPresent(part))
                    logFailure("一時ファイル(.part)の削除に失敗しました: ", *failed);
            if (const std::optional<QString> failed = removeIfPresent(path))
                logFailure("転送の記録を削除できませんでした: ", *failed);
            continue;
        }
        kept << std::move(*record);
    }
    return kept;
}

} // namespace tarvex::transfer
