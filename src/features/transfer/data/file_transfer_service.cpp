#include "file_transfer_service.h"

#include "platform/platform_paths.h"
#include "shared/services/connection_service.h"
#include "shared/models/wire_types.h"
#include "shared/services/local_db_service.h"
#include "util/base64.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTransfer, "tarvex.transfer")

namespace tarvex {

namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

void logFailure(const char *sentence, const QString &error)
{
    qCWarning(lcTransfer).noquote() << QString::fromUtf8(sentence) + error;
}

// ---- the sender's and the receiver's messages, built outside any coroutine ----

Json requestMessage(const TransferSession &session)
{
    Json files = Json::array();
    for (const TransferFilePtr &file : session.files)
        files.push_back(file->toMeta());
    Json payload = Json::object();
    payload["transferId"] = jsonText(session.transferId);
    payload["files"] = std::move(files);
    payload["totalSize"] = session.totalSize();
    return peerMessage(wire::kFileTransferRequest, std::move(payload));
}

// The chunk's Base64 goes straight into the message's string: no intermediate copy.
Json chunkMessage(const QString &transferId, const QString &fileId, qint64 offset,
                  QByteArrayView bytes)
{
    std::string data((bytes.size() + 2) / 3 * 4, '\0');
    if (!bytes.isEmpty())
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(data.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileId"] = jsonText(fileId);
    payload["offset"] = offset;
    payload["data"] = std::move(data);
    return peerMessage(wire::kFileChunk, std::move(payload));
}

Json transferFileMessage(const char *type, const QString &transferId, const QString &fileId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileId"] = jsonText(fileId);
    return peerMessage(type, std::move(payload));
}

Json sendFailedMessage(const QString &transferId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["error"] = "send_failed";
    return peerMessage(wire::kFileTransferError, std::move(payload));
}

Json resumeRequestMessage(const QString &transferId, const QStringList &fileIds)
{
    Json ids = Json::array();
    for (const QString &id : fileIds)
        ids.push_back(jsonText(id));
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileIds"] = std::move(ids);
    return peerMessage(wire::kFileResumeRequest, std::move(payload));
}

Json acceptMessage(const QString &transferId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    return peerMessage(wire::kFileTransferAccept, std::move(payload));
}

Json rejectMessage(const QString &transferId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["reason"] = "user_cancelled";
    return peerMessage(wire::kFileTransferReject, std::move(payload));
}

// Completes shot with fallback when limit passes first. The timer ends with its owner.
template<typename T>
std::unique_ptr<QTimer> expireAfter(std::shared_ptr<OneShot<T>> shot, std::chrono::milliseconds limit,
                                    T fallback)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout,
                     [shot, fallback] { shot->complete(fallback); });
    timer->start(limit);
    return timer;
}

// Removes the waiter under id only if it is still this one (a newer wait may have replaced it).
template<typename Map, typename Waiter>
void forgetWaiter(Map &waiters, const QString &id, const Waiter &waiter)
{
    const auto it = waiters.find(id);
    if (it != waiters.end() && it->second == waiter)
        waiters.erase(it);
}

// ---- paths of received files ----

// Absolute and lexically normalised; symbolic links are not resolved.
QString canonicalPath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

Status assertWithinRoot(const QString &canonicalRoot, const QString &path)
{
    const QString canonical = canonicalPath(path);
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/'))
                               ? canonicalRoot
                               : canonicalRoot + QLatin1Char('/');
    if (canonical == canonicalRoot || canonical.startsWith(prefix))
        return Status::success();
    return Status::failure(QStringLiteral("保存先が許可されたディレクトリ外です: ") + path);
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).path();
}

bool pathTaken(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The folder with every symbolic link resolved; empty when it does not exist.
QString realPath(const QString &folder)
{
    return QFileInfo(folder).canonicalFilePath();
}

// Creates (or enters) relativeFolder beneath root one folder at a time, resolving each one's
// real path, so that a symbolic link already in the save folder cannot lead a received path
// out of it. Gives the real path of the folder reached.
Result<QString> enterFolderWithin(const QString &root, const QString &relativeFolder)
{
    if (!QDir().mkpath(root))
        return Result<QString>::failure(QStringLiteral("cannot create ") + root);
    const QString realRoot = realPath(root);
    QString current = realRoot;
    for (const QString &segment : relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString next = current + QLatin1Char('/') + segment;
        if (::mkdir(QFile::encodeName(next).constData(), 0777) != 0 && errno != EEXIST)
            return Result<QString>::failure(systemError(errno) + QStringLiteral(" (") + next + QLatin1Char(')'));
        current = realPath(next);
        if (current.isEmpty() || !assertWithinRoot(realRoot, current))
            return Result<QString>::failure(QStringLiteral("保存先が許可されたディレクトリ外です: ") + next);
    }
    return current;
}

// Deletes path if it exists; the error text when that fails.
std::optional<QString> removeIfPresent(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    return systemError(errno) + QStringLiteral(" (") + path + QLatin1Char(')');
}

// A source file read with positioned reads.
class SourceFile
{
public:
    explicit SourceFile(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd < 0)
            m_error = systemError(errno);
    }
    ~SourceFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    const QString &error() const { return m_error; }
    std::optional<qint64> length()
    {
        struct stat info;
        if (::fstat(m_fd, &info) != 0) {
            m_error = systemError(errno);
            return std::nullopt;
        }
        return qint64(info.st_size);
    }
    // Exactly size bytes from offset into buffer (resized, its capacity reused).
    bool readAt(qint64 offset, qint64 size, QByteArray &buffer)
    {
        buffer.resize(size);
        qint64 done = 0;
        while (done < size) {
            const ssize_t got = ::pread(m_fd, buffer.data() + done, size_t(size - done), offset + done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                m_error = got < 0 ? systemError(errno) : QStringLiteral("the file became shorter");
                return false;
            }
            done += got;
        }
        return true;
    }

private:
    int m_fd = -1;
    QString m_error;
};

} // namespace

// The writer of one part file. Bytes go to the system with positioned writes at once; nothing
// is held in this process, so flushing has nothing left to do.
class FileTransferService::PartFile
{
public:
    enum class Mode { create, reopen };

    static std::unique_ptr<PartFile> open(const QString &path, Mode mode, QString *error)
    {
        const int flags = O_WRONLY | O_CLOEXEC | (mode == Mode::create ? O_CREAT | O_TRUNC : 0);
        const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
        if (fd < 0) {
            *error = systemError(errno);
            return nullptr;
        }
        return std::unique_ptr<PartFile>(new PartFile(fd));
    }
    ~PartFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Status writeAt(qint64 offset, QByteArrayView bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::pwrite(m_fd, bytes.data() + done, size_t(bytes.size() - done),
                                         offset + done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return Status::failure(systemError(put < 0 ? errno : ENOSPC));
            done += put;
        }
        return Status::success();
    }
    Status flush() { return Status::success(); }
    Status close()
    {
        const int fd = std::exchange(m_fd, -1);
        if (fd >= 0 && ::close(fd) != 0)
            return Status::failure(systemError(errno));
        return Status::success();
    }

private:
    explicit PartFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

struct FileTransferService::Outgoing
{
    TransferSessionPtr session;
    QString peerId;
    Offsets resumeOffsets; // taken out as each file starts
};

// A received transfer. Every step on a file (each chunk's write, the final rename) runs to its
// end without waiting, so the steps of a file apply in the order their messages arrived.
struct FileTransferService::Incoming
{
    TransferSessionPtr session;
    QString peerId;
    std::function<void(const QString &transferId)> onStalled;
    Offsets receivedBytes;
    std::map<QString, std::unique_ptr<PartFile>> openSinks;
    std::map<QString, QString> partPaths;
    std::unique_ptr<QTimer> stallTimer;

    // One timer per transfer, restarted by every written chunk.
    void resetStallTimer(std::chrono::milliseconds limit)
    {
        if (!stallTimer) {
            stallTimer = std::make_unique<QTimer>();
            stallTimer->setSingleShot(true);
            QObject::connect(stallTimer.get(), &QTimer::timeout,
                             [callback = onStalled, id = session->transferId] { callback(id); });
        }
        stallTimer->start(limit);
    }
    void cancelStallTimer()
    {
        if (stallTimer)
            stallTimer->stop();
    }
    void closeOpenSinks()
    {
        for (auto &[fileId, sink] : openSinks)
            if (Status closed = sink->close(); !closed)
                logFailure("一時ファイルシンクのクローズに失敗しました: ", closed.error());
        openSinks.clear();
    }
    void discardAllPartFiles()
    {
        closeOpenSinks();
        for (const auto &[fileId, path] : partPaths)
            if (const std::optional<QString> failed = removeIfPresent(path))
                logFailure("一時ファイル(.part)の削除に失敗しました: ", *failed);
        partPaths.clear();
        receivedBytes.clear();
    }
};

// -------------------------------------------------------------------------------------------
// The service as a whole

FileTransferService::FileTransferService(ConnectionService &connections, LocalDbService &store,
                                         platform::PlatformPaths &paths,
                                         FileTransferDurations durations)
    : m_connections(connections), m_store(store), m_paths(paths), m_durations(durations)
{
}

FileTransferService::~FileTransferService()
{
    for (const QMetaObject::Connection &listener : std::as_const(m_listeners))
        disconnect(listener);
    for (auto &[id, incoming] : m_incoming)
        incoming->cancelStallTimer();
}

void FileTransferService::init()
{
    if (m_initialized)
        return;
    m_initialized = true;
    m_listeners << connect(&m_connections, &ConnectionService::message, this,
                           &FileTransferService::onMessage)
                << connect(&m_connections, &ConnectionService::connectedPeers, this,
                           &FileTransferService::onConnectedPeersChanged);
}

QList<TransferSessionPtr> FileTransferService::allSessions() const
{
    QList<TransferSessionPtr> all;
    for (const QString &id : m_outgoingOrder)
        all << m_outgoing.at(id)->session;
    for (const QString &id : m_incomingOrder)
        all << m_incoming.at(id)->session;
    return all;
}

TransferSessionPtr FileTransferService::sessionById(const QString &transferId) const
{
    if (const auto in = m_incoming.find(transferId); in != m_incoming.end())
        return in->second->session;
    if (const auto out = m_outgoing.find(transferId); out != m_outgoing.end())
        return out->second->session;
    return nullptr;
}

void FileTransferService::emitSessions()
{
    if (m_disposed)
        return;
    QMetaObject::invokeMethod(
        this, [this, all = allSessions()] {
            if (!m_disposed)
                Q_EMIT sessions(all);
        },
        Qt::QueuedConnection);
}

void FileTransferService::onMessage(const PeerMessage &message)
{
    const Json &data = message.data;
    if (!data.is_object())
        return;
    const auto typeIt = data.find("type");
    const auto payloadIt = data.find("payload");
    if ((typeIt != data.end() && !typeIt->is_string())
        || (payloadIt != data.end() && !payloadIt->is_object()))
        return;
    if (typeIt == data.end())
        return;
    static const Json kEmpty = Json::object();
    const Json &payload = payloadIt != data.end() ? *payloadIt : kEmpty;
    const std::string &type = typeIt->get_ref<const std::string &>();
    const QString &sender = message.deviceId;
    if (type == wire::kFileTransferRequest)
        onRequest(sender, payload);
    else if (type == wire::kFileTransferAccept)
        onAnswer(sender, payload, true);
    else if (type == wire::kFileTransferReject)
        onAnswer(sender, payload, false);
    else if (type == wire::kFileChunk)
        onChunk(sender, payload);
    else if (type == wire::kFileTransferComplete)
        onComplete(sender, payload);
    else if (type == wire::kFileTransferError)
        onTransferError(sender, payload);
    else if (type == wire::kFileResumeRequest)
        onResumeRequest(sender, payload);
    else if (type == wire::kFileResumeInfo)
        onResumeInfo(sender, payload);
}

QCoro::Task<void> FileTransferService::dispose()
{
    for (const QMetaObject::Connection &listener : std::as_const(m_listeners))
        disconnect(listener);
    m_listeners.clear();
    for (const QString &id : std::as_const(m_incomingOrder)) {
        Incoming &incoming = *m_incoming.at(id);
        incoming.cancelStallTimer();
        incoming.closeOpenSinks();
    }
    m_disposed = true;
    // Sends still waiting for an answer end now, as unanswered.
    auto accepts = std::move(m_acceptWaiters);
    auto resumes = std::move(m_resumeWaiters);
    for (auto &[id, waiter] : accepts)
        waiter->complete(false);
    for (auto &[id, waiter] : resumes)
        waiter->complete(std::nullopt);
    co_return;
}

// -------------------------------------------------------------------------------------------
// Sending

QCoro::Task<bool> FileTransferService::sendFiles(QString peerId, QList<TransferFilePtr> files)
{
    if (!m_connections.isConnected(peerId) || m_disposed)
        co_return false;
    QPointer<FileTransferService> self(this);
    const QString transferId = newUuid();
    auto outgoing = std::make_shared<Outgoing>();
    outgoing->session = std::make_shared<TransferSession>(transferId, TransferDirection::send,
                                                          files, peerId, TransferStatus::pending);
    outgoing->peerId = peerId;
    m_outgoing[transferId] = outgoing;
    m_outgoingOrder << transferId;
    emitSessions();

    co_await m_connections.sendTo(peerId, requestMessage(*outgoing->session));
    if (!self)
        co_return false;
    auto waiter = std::make_shared<OneShot<bool>>();
    m_acceptWaiters[transferId] = waiter;
    const std::unique_ptr<QTimer> deadline = expireAfter(waiter, m_durations.answerWait, false);
    const bool accepted = co_await waiter->wait();
    if (!self)
        co_return false;
    forgetWaiter(m_acceptWaiters, transferId, waiter);
    if (!accepted || m_disposed) {
        outgoing->session->status = TransferStatus::rejected;
        emitSessions();
        co_return false;
    }
    outgoing->session->status = TransferStatus::transferring;
    emitSessions();
    const bool sent = co_await continueSending(transferId);
    co_return sent;
}

QCoro::Task<FileTransferService::SendResults>
FileTransferService::sendFilesToMany(QStringList peerIds, QList<TransferFilePtr> files)
{
    std::vector<QCoro::Task<bool>> running;
    for (const QString &peerId : std::as_const(peerIds)) {
        QList<TransferFilePtr> own;
        for (const TransferFilePtr &file : std::as_const(files))
            own << file->clone(newUuid());
        running.push_back(sendFiles(peerId, std::move(own))); // starts at once
    }
    SendResults results;
    for (qsizetype i = 0; i < peerIds.size(); ++i) {
        const bool sent = co_await std::move(running[size_t(i)]);
        results << std::pair<QString, bool>(peerIds.at(i), sent);
    }
    co_return results;
}

QCoro::Task<bool> FileTransferService::continueSending(QString transferId)
{
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return false;
    QPointer<FileTransferService> self(this);
    const OutgoingPtr outgoing = it->second;
    const QList<TransferFilePtr> files = outgoing->session->files;
    std::optional<TransferStatus> stoppedAs;
    for (const TransferFilePtr &file : files) {
        if (file->status == TransferStatus::completed)
            continue;
        const SendOutcome outcome = co_await sendOneFile(outgoing, file);
        if (!self)
            co_return false;
        if (outcome == SendOutcome::disconnected) {
            stoppedAs = TransferStatus::reconnecting;
            break;
        }
        if (outcome == SendOutcome::failed) {
            stoppedAs = TransferStatus::error;
            break;
        }
    }
    outgoing->session->status = stoppedAs.value_or(TransferStatus::completed);
    emitSessions();
    // The peer may already be back (its new connection was listed while this loop still ran):
    // no later listing would start the resume.
    if (stoppedAs == TransferStatus::reconnecting && m_connections.isConnected(outgoing->peerId))
        launch(resumeSession(transferId));
    co_return !stoppedAs.has_value();
}

QCoro::Task<FileTransferService::SendOutcome>
FileTransferService::sendOneFile(OutgoingPtr outgoing, TransferFilePtr file)
{
    if (!file->localPath)
        co_return SendOutcome::failed;
    QPointer<FileTransferService> self(this);
    const QString transferId = outgoing->session->transferId;
    const QString peerId = outgoing->peerId;
    SourceFile source(*file->localPath);
    const std::optional<qint64> length = source.isOpen() ? source.length() : std::nullopt;
    if (!length) {
        const SendOutcome failed = co_await failSending(outgoing, file, source.error());
        co_return failed;
    }
    qint64 offset = 0;
    if (const auto resume = outgoing->resumeOffsets.find(file->fileId);
        resume != outgoing->resumeOffsets.end()) {
        offset = resume->second;
        outgoing->resumeOffsets.erase(resume);
    }
    if (offset < 0 || offset > *length)
        offset = 0;
    file->status = TransferStatus::transferring;
    file->progress = *length == 0 ? 1.0 : double(offset) / double(*length);
    emitSessions();

    // Chunks carry no acknowledgement: when the peer's connection is replaced under a running
    // file, chunks sent on the old one may be lost, and the receiver then ignores every later
    // one. So a new listing of the peer makes the file ask where the receiver is before going on.
    quint64 listing = m_listings[peerId];
    while (true) {
        while (offset < *length) {
            if (!m_connections.isConnected(peerId))
                co_return SendOutcome::disconnected;
            if (m_listings[peerId] != listing)
                break;
            const qint64 end = std::min(offset + kChunkBytes, *length);
            if (!source.readAt(offset, end - offset, m_readBuffer)) {
                const SendOutcome failed = co_await failSending(outgoing, file, source.error());
                co_return failed;
            }
            const bool sent = co_await m_connections.sendTo(
                peerId, chunkMessage(transferId, file->fileId, offset, m_readBuffer));
            if (!self || !sent)
                co_return SendOutcome::disconnected;
            file->progress = double(end) / double(*length);
            emitSessions();
            offset = end;
        }
        if (m_listings[peerId] == listing)
            break;
        listing = m_listings[peerId];
        std::optional<Offsets> offsets = co_await askResumeOffsets(outgoing);
        if (!self || !offsets)
            co_return SendOutcome::disconnected;
        const auto at = offsets->find(file->fileId);
        offset = at != offsets->end() && at->second >= 0 && at->second <= *length ? at->second : 0;
        offsets->erase(file->fileId);
        outgoing->resumeOffsets = std::move(*offsets); // for the files after this one
    }
    const bool completed = co_await m_connections.sendTo(
        peerId, transferFileMessage(wire::kFileTransferComplete, transferId, file->fileId));
    if (!self || !completed)
        co_return SendOutcome::disconnected;
    file->status = TransferStatus::completed;
    file->progress = 1.0;
    emitSessions();
    co_return SendOutcome::success;
}

QCoro::Task<FileTransferService::SendOutcome>
FileTransferService::failSending(OutgoingPtr outgoing, TransferFilePtr file, QString error)
{
    qCDebug(lcTransfer).noquote() << "cannot send" << file->fileName << ":" << error;
    file->status = TransferStatus::error;
    co_await m_connections.sendTo(outgoing->peerId, sendFailedMessage(outgoing->session->transferId));
    co_return SendOutcome::failed;
}

void FileTransferService::onAnswer(const QString &senderId, const Json &payload, bool accepted)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    if (!transferId)
        return;
    const auto outgoing = m_outgoing.find(*transferId);
    const auto waiter = m_acceptWaiters.find(*transferId);
    if (outgoing == m_outgoing.end() || outgoing->second->peerId != senderId
        || waiter == m_acceptWaiters.end())
        return;
    const std::shared_ptr<OneShot<bool>> shot = waiter->second; // complete() resumes the send
    shot->complete(accepted);
}

// Every publication that lists a peer restarts the resume of its waiting transfers, not only
// the one where the peer first reappears: when both devices dial at once, one of the two new
// connections is dropped again and a resume request sent on it is lost, while the peer stays
// listed. An answer to an earlier request then finds no waiter and is not used.
void FileTransferService::onConnectedPeersChanged(const QStringList &deviceIds)
{
    for (const QString &peerId : deviceIds)
        ++m_listings[peerId];
    for (const QString &peerId : deviceIds) {
        const QStringList order = m_outgoingOrder; // resumes may add transfers meanwhile
        for (const QString &transferId : order) {
            const Outgoing &outgoing = *m_outgoing.at(transferId);
            if (outgoing.peerId == peerId
                && outgoing.session->status == TransferStatus::reconnecting)
                launch(resumeSession(transferId));
        }
    }
}

QCoro::Task<void> FileTransferService::resumeSession(QString transferId)
{
    const auto it = m_outgoing.find(transferId);
    if (it == m_outgoing.end())
        co_return;
    QPointer<FileTransferService> self(this);
    const OutgoingPtr outgoing = it->second;
    QStringList unfinished;
    for (const TransferFilePtr &file : std::as_const(outgoing->session->files))
        if (file->status != TransferStatus::completed)
            unfinished << file->fileId;
    if (unfinished.isEmpty()) {
        outgoing->session->status = TransferStatus::completed;
        emitSessions();
        co_return;
    }
    if (!m_connections.isConnected(outgoing->peerId) || m_disposed)
        co_return;
    const std::optional<Offsets> offsets = co_await askResumeOffsets(outgoing);
    if (!self || !offsets || m_disposed)
        co_return; // stays reconnecting; tried again when the peer is listed anew
    outgoing->resumeOffsets = *offsets;
    outgoing->session->status = TransferStatus::transferring;
    emitSessions();
    co_await continueSending(transferId);
}

// Sends "FILE_RESUME_REQUEST" for the files not completed here and waits for the offsets;
// nothing when it cannot be sent or no answer comes in time.
QCoro::Task<std::optional<FileTransferService::Offsets>>
FileTransferService::askResumeOffsets(OutgoingPtr outgoing)
{
    QPointer<FileTransferService> self(this);
    const QString transferId = outgoing->session->transferId;
    QStringList unfinished;
    for (const TransferFilePtr &file : std::as_const(outgoing->session->files))
        if (file->status != TransferStatus::completed)
            unfinished << file->fileId;
    auto waiter = std::make_shared<OneShot<std::optional<Offsets>>>();
    m_resumeWaiters[transferId] = waiter;
    const bool sent =
        co_await m_connections.sendTo(outgoing->peerId, resumeRequestMessage(transferId, unfinished));
    if (!self)
        co_return std::nullopt;
    if (!sent) {
        forgetWaiter(m_resumeWaiters, transferId, waiter);
        co_return std::nullopt;
    }
    const std::unique_ptr<QTimer> deadline =
        expireAfter(waiter, m_durations.resumeWait, std::optional<Offsets>());
    std::optional<Offsets> offsets = co_await waiter->wait();
    if (self)
        forgetWaiter(m_resumeWaiters, transferId, waiter);
    co_return offsets;
}

void FileTransferService::onResumeInfo(const QString &senderId, const Json &payload)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    if (!transferId)
        return;
    const auto outgoing = m_outgoing.find(*transferId);
    const auto waiter = m_resumeWaiters.find(*transferId);
    if (outgoing == m_outgoing.end() || outgoing->second->peerId != senderId
        || waiter == m_resumeWaiters.end() || waiter->second->isCompleted())
        return;
    const Json *offsetsJson = jsonObject(payload, "offsets");
    if (!offsetsJson)
        return;
    Offsets offsets;
    for (const auto &[fileId, value] : offsetsJson->items()) {
        if (!value.is_number_integer()
            || (value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())))
            return;
        offsets[QString::fromStdString(fileId)] = value.get<qint64>();
    }
    const auto shot = waiter->second;
    m_resumeWaiters.erase(waiter);
    shot->complete(std::move(offsets));
}

// -------------------------------------------------------------------------------------------
// Receiving

QString FileTransferService::saveDir()
{
    const QString configured = m_store.getSetting(kSaveDirSetting, QString());
    if (!configured.isEmpty()) {
        QDir().mkpath(configured);
        return configured;
    }
    const QString downloads = m_paths.downloadsDir();
    if (!downloads.isEmpty())
        return downloads;
    logFailure("ダウンロードディレクトリの取得に失敗しました: ",
               QStringLiteral("the platform reports no downloads folder"));
    return m_paths.documentsDir();
}

FileTransferService::IncomingPtr FileTransferService::incomingFrom(const QString &senderId,
                                                                   const Json &payload) const
{
    const auto idIt = payload.find("transferId");
    if (idIt == payload.end() || !idIt->is_string())
        return nullptr;
    const auto it = m_incoming.find(QString::fromStdString(idIt->get_ref<const std::string &>()));
    if (it == m_incoming.end() || it->second->peerId != senderId)
        return nullptr;
    return it->second;
}

TransferFilePtr FileTransferService::findFile(const TransferSession &session, const QString &fileId)
{
    for (const TransferFilePtr &file : session.files)
        if (file->fileId == fileId)
            return file;
    return nullptr;
}

void FileTransferService::onRequest(const QString &senderId, const Json &payload)
{
    const std::optional<QString> transferId = jsonString(payload, "transferId");
    const auto filesIt = payload.find("files");
    if (!transferId || filesIt == payload.end() || !filesIt->is_array())
        return;
    // An id already in use is not taken over, whoever offers it again.
    if (m_incoming.count(*transferId) || m_outgoing.count(*transferId))
        return;
    QList<TransferFilePtr> files;
    qint64 total = 0;
    for (const Json &meta : *filesIt) {
        Result<TransferFile> file = TransferFile::fromMeta(meta);
        if (!file) {
            qCDebug(lcTransfer).noquote() << "request dropped:" << file.error();
            return;
        }
        if (__builtin_add_overflow(total, file.value().fileSize, &total)) {
            qCDebug(lcTransfer).noquote() << "request dropped: the sizes add up beyond 64 bits";
            return;
        }
        files << std::make_shared<TransferFile>(std::move(file.value()));
    }
    auto incoming = std::make_shared<Incoming>();
    incoming->session = std::make_shared<TransferSession>(*transferId, TransferDirection::receive,
                                                          std::move(files), senderId,
                                                          TransferStatus::pending);
    incoming->peerId = senderId;
    QPointer<FileTransferService> self(this);
    incoming->onStalled = [self](const QString &id) {
        if (self)
            self->onIncomingStalled(id);
    };
    m_incoming[*transferId] = incoming;
    m_incomingOrder << *transferId;
    // The sender stops waiting for an answer after its answer wait; an offer still pending
    // well after that can never start, and holds its file list for nothing.
    QTimer::singleShot(m_durations.pendingLimit, this, [this, id = *transferId, offer = std::weak_ptr(incoming)] {
        const auto it = m_incoming.find(id);
        if (it == m_incoming.end() || it->second != offer.lock()
            || it->second->session->status != TransferStatus::pending)
            return;
        m_incoming.erase(it);
        m_incomingOrder.removeAll(id);
        emitSessions();
    });
    QMetaObject::invokeMethod(
        this, [this, session = incoming->session] {
            if (!m_disposed)
                Q_EMIT incomingRequests(session);
        },
        Qt::QueuedConnection);
    emitSessions();
}

QCoro::Task<void> FileTransferService::acceptIncoming(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return;
    QPointer<FileTransferService> self(this);
    const IncomingPtr incoming = it->second;
    incoming->session->status = TransferStatus::transferring;
    incoming->resetStallTimer(m_durations.stallLimit);
    co_await m_connections.sendTo(incoming->peerId, acceptMessage(transferId));
    if (self)
        emitSessions();
}

QCoro::Task<void> FileTransferService::rejectIncoming(QString transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        co_return;
    QPointer<FileTransferService> self(this);
    const IncomingPtr incoming = it->second;
    incoming->cancelStallTimer();
    incoming->session->status = TransferStatus::rejected;
    co_await m_connections.sendTo(incoming->peerId, rejectMessage(transferId));
    if (!self)
        co_return;
    incoming->discardAllPartFiles();
    if (const auto still = m_incoming.find(transferId);
        still != m_incoming.end() && still->second == incoming) {
        m_incoming.erase(still);
        m_incomingOrder.removeAll(transferId);
    }
    emitSessions();
}

void FileTransferService::onChunk(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    if (!incoming || incoming->session->status == TransferStatus::pending)
        return;
    const auto fileId = payload.find("fileId");
    const auto offset = payload.find("offset");
    const auto data = payload.find("data");
    if (fileId == payload.end() || !fileId->is_string() || offset == payload.end()
        || !offset->is_number_integer() || data == payload.end() || !data->is_string())
        return;
    const TransferFilePtr file = findFile(
        *incoming->session, QString::fromStdString(fileId->get_ref<const std::string &>()));
    if (!file)
        return;
    const std::string &text = data->get_ref<const std::string &>();
    if (!base64::decodeStrictInto(QByteArrayView(text.data(), qsizetype(text.size())),
                                  m_decodeBuffer))
        return;
    writeChunk(*incoming, *file, offset->get<qint64>(), m_decodeBuffer);
}

void FileTransferService::writeChunk(Incoming &incoming, TransferFile &file, qint64 offset,
                                     QByteArrayView bytes)
{
    const auto known = incoming.receivedBytes.find(file.fileId);
    const qint64 expected = known == incoming.receivedBytes.end() ? 0 : known->second;
    if (offset != expected)
        return; // a duplicate, or one after a gap: the file waits for the expected offset
    const qint64 newEnd = expected + bytes.size();
    if (newEnd > file.fileSize) {
        abortIncomingFile(incoming, file);
        return;
    }
    PartFile *sink = sinkFor(incoming, file);
    if (!sink) {
        abortIncomingFile(incoming, file);
        return;
    }
    if (Status written = sink->writeAt(offset, bytes); !written) {
        qCDebug(lcTransfer).noquote() << "part file write failed:" << written.error();
        abortIncomingFile(incoming, file);
        return;
    }
    incoming.receivedBytes[file.fileId] = newEnd;
    file.status = TransferStatus::transferring;
    file.progress = file.fileSize == 0 ? 1.0 : double(newEnd) / double(file.fileSize);
    incoming.resetStallTimer(m_durations.stallLimit);
    emitSessions();
}

FileTransferService::PartFile *FileTransferService::sinkFor(Incoming &incoming, TransferFile &file)
{
    if (const auto open = incoming.openSinks.find(file.fileId); open != incoming.openSinks.end())
        return open->second.get();
    QString error;
    if (const auto known = incoming.partPaths.find(file.fileId); known != incoming.partPaths.end()) {
        std::unique_ptr<PartFile> sink = PartFile::open(known->second, PartFile::Mode::reopen, &error);
        if (!sink) {
            qCDebug(lcTransfer).noquote() << "cannot reopen part file:" << error;
            return nullptr;
        }
        return (incoming.openSinks[file.fileId] = std::move(sink)).get();
    }
    const QString root = saveDir();
    const QString canonicalRoot = canonicalPath(root);
    QString relativeFolder;
    if (file.relativePath) {
        const qsizetype slash = file.relativePath->lastIndexOf(QLatin1Char('/'));
        if (slash > 0)
            relativeFolder = file.relativePath->left(slash);
    }
    // Checked on the text before anything is created, so no folder appears outside the save
    // folder; then checked again on the real path of every folder entered.
    const QString partName = QLatin1Char('.') + incoming.session->transferId + QLatin1Char('_')
                             + file.fileId + QStringLiteral(".part");
    const QString lexicalPart = QDir(QDir(root).filePath(relativeFolder)).filePath(partName);
    if (Status inside = assertWithinRoot(canonicalRoot, folderOf(lexicalPart)); !inside) {
        qCDebug(lcTransfer).noquote() << inside.error();
        return nullptr;
    }
    const Result<QString> folder = enterFolderWithin(root, relativeFolder);
    if (!folder) {
        qCDebug(lcTransfer).noquote() << folder.error();
        return nullptr;
    }
    const QString partPath = QDir(folder.value()).filePath(partName);
    if (Status inside = assertWithinRoot(folder.value(), folderOf(partPath)); !inside) {
        qCDebug(lcTransfer).noquote() << inside.error();
        return nullptr;
    }
    std::unique_ptr<PartFile> sink = PartFile::open(partPath, PartFile::Mode::create, &error);
    if (!sink) {
        qCDebug(lcTransfer).noquote() << "cannot open part file:" << error;
        return nullptr;
    }
    incoming.partPaths[file.fileId] = partPath;
    return (incoming.openSinks[file.fileId] = std::move(sink)).get();
}

void FileTransferService::onComplete(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    if (!incoming || incoming->session->status == TransferStatus::pending)
        return;
    const std::optional<QString> fileId = jsonString(payload, "fileId");
    const TransferFilePtr file = fileId ? findFile(*incoming->session, *fileId) : nullptr;
    if (!file)
        return;
    finalizeIncomingFile(*incoming, *file);
    TransferSession &session = *incoming->session;
    bool allDone = true;
    bool anyError = false;
    for (const TransferFilePtr &each : std::as_const(session.files)) {
        allDone = allDone && (each->status == TransferStatus::completed
                              || each->status == TransferStatus::error);
        anyError = anyError || each->status == TransferStatus::error;
    }
    if (allDone) {
        incoming->cancelStallTimer();
        session.status = anyError ? TransferStatus::error : TransferStatus::completed;
        if (!anyError)
            QMetaObject::invokeMethod(
                this, [this, done = incoming->session] {
                    if (!m_disposed)
                        Q_EMIT onIncomingCompleted(done);
                },
                Qt::QueuedConnection);
    } else {
        incoming->resetStallTimer(m_durations.stallLimit);
    }
    emitSessions();
}

void FileTransferService::finalizeIncomingFile(Incoming &incoming, TransferFile &file)
{
    const QString &id = file.fileId;
    // A file announced empty gets no chunk, so its (empty) part file is made here; a part file
    // whose writer a stall closed is opened again, since the sender only reports a file
    // complete after its last chunk.
    if (!incoming.openSinks.count(id) && (incoming.partPaths.count(id) || file.fileSize == 0))
        sinkFor(incoming, file);
    const auto pathIt = incoming.partPaths.find(id);
    const auto sinkIt = incoming.openSinks.find(id);
    const std::optional<QString> partPath =
        pathIt == incoming.partPaths.end() ? std::nullopt : std::optional(pathIt->second);
    std::unique_ptr<PartFile> sink =
        sinkIt == incoming.openSinks.end() ? nullptr : std::move(sinkIt->second);
    const auto receivedIt = incoming.receivedBytes.find(id);
    const qint64 received = receivedIt == incoming.receivedBytes.end() ? 0 : receivedIt->second;
    incoming.partPaths.erase(id);
    incoming.openSinks.erase(id);
    incoming.receivedBytes.erase(id);
    if (!partPath || !sink) {
        file.status = TransferStatus::error;
        return;
    }
    const auto fail = [&](const QString &error) {
        qCDebug(lcTransfer).noquote() << "cannot save" << file.fileName << ":" << error;
        file.status = TransferStatus::error;
        if (const std::optional<QString> failed = removeIfPresent(*partPath))
            logFailure("受信確定失敗時の一時ファイル削除に失敗しました: ", *failed);
    };
    for (const Status &closed : {sink->flush(), sink->close()})
        if (!closed)
            return fail(closed.error());
    // Chunks lost with a dropped connection leave a gap that every later chunk waits behind;
    // such a file is not saved as if it were whole.
    if (received != file.fileSize)
        return fail(QStringLiteral("%1 of %2 bytes received").arg(received).arg(file.fileSize));
    // Real paths: a folder swapped for a symbolic link since the part file was made is refused.
    const QString realRoot = realPath(saveDir());
    const QString folder = realPath(folderOf(*partPath));
    if (realRoot.isEmpty() || folder.isEmpty())
        return fail(QStringLiteral("the save folder is gone"));
    if (Status inside = assertWithinRoot(realRoot, folder); !inside)
        return fail(inside.error());
    const std::optional<QString> name = uniqueName(folder, file.fileName);
    if (!name)
        return fail(QStringLiteral("no free name for ") + file.fileName);
    const QString target = QDir(folder).filePath(*name);
    if (Status inside = assertWithinRoot(realRoot, folderOf(target)); !inside)
        return fail(inside.error());
    if (std::rename(QFile::encodeName(*partPath).constData(), QFile::encodeName(target).constData()) != 0)
        return fail(systemError(errno));
    file.localPath = target;
    file.status = TransferStatus::completed;
    file.progress = 1.0;
}

void FileTransferService::abortIncomingFile(Incoming &incoming, TransferFile &file)
{
    const QString &id = file.fileId;
    const auto sinkIt = incoming.openSinks.find(id);
    std::unique_ptr<PartFile> sink =
        sinkIt == incoming.openSinks.end() ? nullptr : std::move(sinkIt->second);
    const auto pathIt = incoming.partPaths.find(id);
    const std::optional<QString> partPath =
        pathIt == incoming.partPaths.end() ? std::nullopt : std::optional(pathIt->second);
    incoming.openSinks.erase(id);
    incoming.partPaths.erase(id);
    incoming.receivedBytes.erase(id);
    if (sink)
        if (Status closed = sink->close(); !closed)
            logFailure("受信中断時のファイルシンクのクローズに失敗しました: ", closed.error());
    if (partPath)
        if (const std::optional<QString> failed = removeIfPresent(*partPath))
            logFailure("受信中断時の一時ファイルの削除に失敗しました: ", *failed);
    file.status = TransferStatus::error;
    emitSessions();
}

void FileTransferService::onIncomingStalled(const QString &transferId)
{
    const auto it = m_incoming.find(transferId);
    if (it == m_incoming.end())
        return;
    Incoming &incoming = *it->second;
    bool marked = false;
    for (const TransferFilePtr &file : std::as_const(incoming.session->files)) {
        if (file->status != TransferStatus::completed && file->status != TransferStatus::error) {
            file->status = TransferStatus::error;
            marked = true;
        }
    }
    if (!marked)
        return;
    incoming.closeOpenSinks();
    incoming.session->status = TransferStatus::error;
    emitSessions();
}

void FileTransferService::onTransferError(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    if (!incoming)
        return;
    incoming->cancelStallTimer();
    incoming->session->status = TransferStatus::error;
    emitSessions();
}

void FileTransferService::onResumeRequest(const QString &senderId, const Json &payload)
{
    const IncomingPtr incoming = incomingFrom(senderId, payload);
    const auto fileIds = payload.find("fileIds");
    if (!incoming || fileIds == payload.end() || !fileIds->is_array())
        return;
    Json offsets = Json::object();
    for (const Json &id : *fileIds) {
        if (!id.is_string())
            return;
        const auto known = incoming->receivedBytes.find(QString::fromStdString(id.get_ref<const std::string &>()));
        offsets[id.get_ref<const std::string &>()] =
            known == incoming->receivedBytes.end() ? qint64(0) : known->second;
    }
    incoming->resetStallTimer(m_durations.stallLimit);
    Json answer = Json::object();
    answer["transferId"] = jsonText(incoming->session->transferId);
    answer["offsets"] = std::move(offsets);
    launch(answerResume(incoming->peerId, peerMessage(wire::kFileResumeInfo, std::move(answer))));
}

QCoro::Task<void> FileTransferService::answerResume(QString peerId, Json message)
{
    co_await m_connections.sendTo(peerId, std::move(message));
}

std::optional<QString> uniqueName(const QString &folder, const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    QString candidate = name;
    for (int n = 1; pathTaken(QDir(folder).filePath(candidate)); ++n) {
        if (n > kMaxNameCandidates)
            return std::nullopt;
        candidate = base + QLatin1Char('(') + QString::number(n) + QLatin1Char(')') + extension;
    }
    return candidate;
}

} // namespace tarvex
