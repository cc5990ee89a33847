/*
 * Reads and writes transfer files through plain descriptors at explicit offsets, and runs that
 * work on one background thread. A source or part file owns its descriptor and turns failed system
 * calls into error texts. FileWorker queues each read or write on its pool, holds the file by a
 * shared pointer until the work has run, and posts the result back to its own thread as a queued
 * call. With a single thread, the work runs in the order it was queued.
 */
#include "transfer_files.h"

#include "transfer_log.h"
#include "util/thread_name.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tarvex::transfer {

SourceFile::SourceFile(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
{
    if (m_fd < 0)
        m_error = systemError(errno);
}

SourceFile::~SourceFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<qint64> SourceFile::length()
{
    struct stat info;
    // Asks the open descriptor, not the path, so the answer stays about the file being read even
    // if the path was renamed or replaced meanwhile.
    if (::fstat(m_fd, &info) != 0) {
        m_error = systemError(errno);
        return std::nullopt;
    }
    return qint64(info.st_size);
}

namespace {

qint64 millisecondsOf(const struct stat &info)
{
    // Widened before multiplying so that a 32-bit time_t cannot overflow. 1700000000 s and
    // 123456789 ns give 1700000000123; the rest of the millisecond is cut off.
    return qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000;
}

} // namespace

std::optional<qint64> SourceFile::modifiedMs()
{
    struct stat info;
    if (::fstat(m_fd, &info) != 0) {
        m_error = systemError(errno);
        return std::nullopt;
    }
    return millisecondsOf(info);
}

std::optional<qint64> SourceFile::modifiedMsOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return millisecondsOf(info);
}

std::optional<QString> SourceFile::readAt(qint64 offset, qint64 size, std::vector<std::uint8_t> &buffer) const
{
    buffer.resize(size_t(size));
    qint64 done = 0;
    // One call may return less than asked for, so the loop goes on from where it stopped: for 1000
    // bytes at 4000, a first read of 600 leads to a second of 400 at 4600. A size of 0 succeeds
    // without reading.
    while (done < size) {
        const ssize_t got = ::pread(m_fd, buffer.data() + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file came before size bytes were read. The buffer then keeps
        // its full size but is only partly filled, so its content must not be used after an error.
        if (got <= 0)
            return got < 0 ? systemError(errno) : QStringLiteral("the file became shorter");
        done += got;
    }
    return std::nullopt;
}

std::unique_ptr<PartFile> PartFile::open(const QString &path, Mode mode, QString *error)
{
    // Reopening neither creates nor empties the file: bytes already received stay, and a missing
    // file is an error. The 0644 below matters only when the file is created.
    const int flags = O_WRONLY | O_CLOEXEC | (mode == Mode::create ? O_CREAT | O_TRUNC : 0);
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0) {
        *error = systemError(errno);
        return nullptr;
    }
    return std::unique_ptr<PartFile>(new PartFile(fd));
}

PartFile::~PartFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Status PartFile::writeAt(qint64 offset, QByteArrayView bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::pwrite(m_fd, bytes.data() + done, size_t(bytes.size() - done),
                                     offset + done);
        if (put < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // being repeated forever.
        if (put <= 0)
            return Status::failure(systemError(put < 0 ? errno : ENOSPC));
        done += put;
    }
    return Status::success();
}

Status PartFile::close()
{
    // The descriptor is given up before closing, so neither a second call nor the destructor can
    // close a number that may already belong to another file.
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        return Status::failure(systemError(errno));
    return Status::success();
}

FileWorker::FileWorker(QObject *parent) : QObject(parent)
{
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1); // kept for the next chunk instead of a thread per transfer
}

FileWorker::~FileWorker()
{
    m_thread.waitForDone();
}

void FileWorker::write(std::shared_ptr<PartFile> file, qint64 offset, Bytes bytes, std::function<void(Status)> done)
{
    FileWorker *self = this; // outlives the work: the destructor waits for it
    // Shared because the task's captures are const when it runs: through the pointer the vector
    // can still be emptied there.
    auto work = std::make_shared<Bytes>(std::move(bytes));
    m_thread.start([self, file = std::move(file), offset, work, done = std::move(done)] {
        nameThisThread(kThreadName);
        const auto written = std::make_shared<Status>(
            file->writeAt(offset, QByteArrayView(reinterpret_cast<const char *>(work->data()), qsizetype(work->size()))));
        work->clear();
        work->shrink_to_fit(); // the chunk's memory goes now, not when the result is handled
        QMetaObject::invokeMethod(
            self, [done, written] { done(*written); }, Qt::QueuedConnection);
    });
}

std::shared_ptr<OneShot<FileWorker::Read>> FileWorker::read(std::shared_ptr<const SourceFile> file, qint64 offset,
                                                            qint64 size)
{
    auto result = std::make_shared<OneShot<Read>>();
    FileWorker *self = this;
    m_thread.start([self, file = std::move(file), offset, size, result] {
        nameThisThread(kThreadName);
        auto read = std::make_shared<Read>();
        read->error = file->readAt(offset, size, read->bytes);
        // A failed read completes the result as well, with the error set, so whoever waits for it
        // is not left waiting.
        QMetaObject::invokeMethod(
            self, [result, read] { result->complete(std::move(*read)); }, Qt::QueuedConnection);
    });
    return result;
}

void FileWorker::finish()
{
    // The order matters: once the work is done its results are all posted, and the next line runs
    // them here. Call this on the object's own thread, as delivering posted events requires.
    m_thread.waitForDone();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

} // namespace tarvex::transfer
