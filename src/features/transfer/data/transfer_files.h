#pragma once

// The files at both ends of a transfer, read and written with positioned calls on a plain
// descriptor.

#include "util/async.h"
#include "util/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvex::transfer {

// A source file read with positioned reads.
class SourceFile
{
public:
    explicit SourceFile(const QString &path);
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    const QString &error() const { return m_error; }
    std::optional<qint64> length();
    // The last modification, in milliseconds since the epoch.
    std::optional<qint64> modifiedMs();
    // Of a file by its path, without opening it.
    static std::optional<qint64> modifiedMsOf(const QString &path);
    // Exactly size bytes from offset into buffer (resized); the error when that fails. Safe on
    // another thread while no other call runs.
    std::optional<QString> readAt(qint64 offset, qint64 size, std::vector<std::uint8_t> &buffer) const;

private:
    int m_fd = -1;
    QString m_error;
};

// The writer of one part file. Bytes go to the system with positioned writes at once; nothing
// is held in this process, so flushing has nothing left to do.
class PartFile
{
public:
    enum class Mode { create, reopen };

    static std::unique_ptr<PartFile> open(const QString &path, Mode mode, QString *error);
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    Status writeAt(qint64 offset, QByteArrayView bytes);
    Status flush() { return Status::success(); }
    Status close();

private:
    explicit PartFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Positioned reads and writes of transfer files on a thread of their own, in the order they
// were asked for, so that megabytes of file work per chunk do not hold up the event loop that
// draws the window. Each result comes back on this object's thread; results still on their way
// when it is destroyed are dropped (its destructor waits for the work itself).
class FileWorker : public QObject
{
    Q_OBJECT
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr char kThreadName[] = "tarvex-files";
    struct Read
    {
        Bytes bytes;
        std::optional<QString> error;
    };

    explicit FileWorker(QObject *parent = nullptr);
    ~FileWorker() override;

    // The file is kept open until the write has run; done gets its result.
    void write(std::shared_ptr<PartFile> file, qint64 offset, Bytes bytes, std::function<void(Status)> done);
    // Starts reading at once; the value is set when the bytes are there.
    std::shared_ptr<OneShot<Read>> read(std::shared_ptr<const SourceFile> file, qint64 offset, qint64 size);
    // Waits for every piece of work asked for so far and hands over the results now (at shutdown,
    // so that nothing written is left unaccounted for).
    void finish();

private:
    QThreadPool m_thread; // one thread: the work runs in order
};

} // namespace tarvex::transfer
