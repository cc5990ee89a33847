#pragma once

// The files at both ends of a transfer, read and written with positioned calls on a plain
// descriptor.

#include "util/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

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
    // Exactly size bytes from offset into buffer (resized, its capacity reused).
    bool readAt(qint64 offset, qint64 size, QByteArray &buffer);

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

} // namespace tarvex::transfer
