#include "box.h"

#include "aes_cipher.h"
#include "errors.h"
#include "format.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcVellum, "tarvex.vellum")

namespace tarvex::vellum
{

namespace
{

// The store holds clipboard history and settings: nobody but the owner reads its files. The
// umask only ever removes bits from these, so a umask of 0 cannot widen them.
constexpr QFile::Permissions kOwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOwnerOnlyFolder = kOwnerOnlyFile | QFile::ExeOwner;

bool openOwnerOnly(QFile &file, QIODevice::OpenMode mode)
{
    return file.open(mode, kOwnerOnlyFile);
}

// Whether a frame that passes its checksum starts after `from` and ends exactly at `end`. A
// write cut short leaves a single incomplete frame, so such a frame means that the length at
// `from` was damaged and good frames lie behind it. A checksum is computed only where a length
// field matches the distance to the end, so random bytes cost one pass over the tail.
bool frameEndsFileAfter(QFile &reader, qint64 from, qint64 end, uint32_t seed)
{
    constexpr qint64 kStep = format::kCompactionBufferSize;
    QByteArray chunk;
    QByteArray frame;
    for (qint64 start = from + 1; end - start >= format::kMinFrameLength; start += kStep) {
        if (!reader.seek(start))
            return false;
        chunk = reader.read(std::min<qint64>(kStep + format::kLengthSize - 1, end - start));
        for (qsizetype i = 0; i < kStep && i + format::kLengthSize <= chunk.size(); ++i) {
            const qint64 length = end - (start + i);
            if (length < format::kMinFrameLength || frameLength(chunk.constData() + i) != length)
                continue;
            if (!reader.seek(start + i))
                return false;
            frame = reader.read(length);
            const qint64 body = length - format::kChecksumSize;
            if (frame.size() == length && frameLength(frame.constData() + body) ==
                                              frameChecksum(frame.constData(), body, seed))
                return true;
        }
    }
    return false;
}

} // namespace

bool makeOwnerOnlyPath(const QString &path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(folder).isDir())
        return true;
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent == folder || !makeOwnerOnlyPath(parent))
        return false;
    // Another process may create it in between; what counts is that it exists.
    return QDir().mkdir(folder, kOwnerOnlyFolder) || QFileInfo(folder).isDir();
}

Result<std::unique_ptr<Box>> Box::open(Options options)
{
    std::unique_ptr<Box> box(new Box());
    box->m_directory = options.directory;
    box->m_name = options.name.toLower();
    box->m_cipher = std::move(options.cipher);
    box->m_registry = options.registry;

    if (!makeOwnerOnlyPath(box->m_directory))
        return Status::failure(
            QStringLiteral("Cannot create the folder %1.").arg(box->m_directory));
    // The lock comes before any file is touched, so a second process never deletes or renames
    // files under a box that is open elsewhere (for instance in the middle of a compaction).
    if (Status locked = box->lock(); !locked)
        return locked;

    const QString dataPath = box->path(format::kDataSuffix);
    const QString compactionPath = box->path(format::kCompactionSuffix);
    if (QFile::exists(dataPath)) {
        QFile::remove(compactionPath);
    } else if (QFile::exists(compactionPath)) {
        qCWarning(lcVellum, "Restoring compacted file.");
        if (std::rename(QFile::encodeName(compactionPath).constData(),
                        QFile::encodeName(dataPath).constData()) != 0)
            return Status::failure(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (Status opened = box->openDataFile(); !opened)
        return opened;

    Result<LoadEnd> loaded = box->load();
    if (!loaded)
        return loaded.status();
    switch (loaded.value()) {
    case LoadEnd::Complete:
        break;
    case LoadEnd::Torn:
    case LoadEnd::Damaged:
        // Everything after the last good frame is dropped so that new frames start on a clean
        // boundary. A torn last frame holds nothing that was ever stored; damaged bytes may
        // hide good frames behind them, so they are copied aside before the cut.
        qCWarning(lcVellum, "Recovering corrupted box.");
        if (loaded.value() == LoadEnd::Damaged) {
            if (Status kept = box->keepDamagedTail(); !kept)
                return kept;
        }
        if (!box->m_file.resize(box->m_recoveryPoint))
            return Status::failure(box->m_file.errorString());
        box->m_writePos = box->m_recoveryPoint;
        break;
    case LoadEnd::WrongKey:
        if (Status aside = box->setAside(); !aside)
            return aside;
        break;
    }
    return box;
}

Box::~Box()
{
    close();
}

QString Box::path(const char *suffix) const
{
    return QDir(m_directory).filePath(m_name + QLatin1String(suffix));
}

Status Box::lock()
{
    m_lockFile.setFileName(path(format::kLockSuffix));
    if (!openOwnerOnly(m_lockFile, QIODevice::WriteOnly | QIODevice::Truncate))
        return Status::failure(m_lockFile.errorString());
    if (::flock(m_lockFile.handle(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        m_lockFile.close();
        if (error == EWOULDBLOCK)
            return Status::failure(
                QStringLiteral("The box \"%1\" is already open in another process.").arg(m_name));
        return Status::failure(QString::fromLocal8Bit(std::strerror(error)));
    }
    return Status::success();
}

Status Box::openDataFile()
{
    m_file.setFileName(path(format::kDataSuffix));
    if (!openOwnerOnly(m_file, QIODevice::ReadWrite | QIODevice::Unbuffered))
        return Status::failure(m_file.errorString());
    m_writePos = m_file.size();
    return Status::success();
}

Result<Box::LoadEnd> Box::load()
{
    QFile reader(m_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return Result<LoadEnd>::failure(reader.errorString());
    const qint64 fileSize = reader.size();
    const uint32_t seed = m_cipher ? m_cipher->keyChecksum() : 0;
    QByteArray frame;
    QByteArray scratch;
    qint64 offset = 0;
    while (offset < fileSize) {
        m_recoveryPoint = offset;
        // Too short for a length field: the last write was cut short here.
        if (fileSize - offset < format::kLengthSize)
            return LoadEnd::Torn;
        frame.resize(format::kLengthSize);
        if (reader.read(frame.data(), format::kLengthSize) != format::kLengthSize)
            return Result<LoadEnd>::failure(reader.errorString());
        const qint64 length = frameLength(frame.constData());
        // No writer produces a length this small: damage, with possibly good frames after it.
        if (length < format::kMinFrameLength)
            return LoadEnd::Damaged;
        // Running past the end of the file: the last write was cut short here, unless complete
        // frames follow, in which case it is the length that was damaged.
        if (offset + length > fileSize)
            return frameEndsFileAfter(reader, offset, fileSize, seed) ? LoadEnd::Damaged
                                                                      : LoadEnd::Torn;
        frame.resize(length);
        const qint64 rest = length - format::kLengthSize;
        if (reader.read(frame.data() + format::kLengthSize, rest) != rest)
            return Result<LoadEnd>::failure(reader.errorString());
        const uint32_t stored = frameLength(frame.constData() + length - format::kChecksumSize);
        if (stored != frameChecksum(frame.constData(), length - format::kChecksumSize, seed)) {
            // A complete first frame that fails under this key means the whole file was
            // written under another key: cutting it would empty the box.
            if (offset == 0 && m_cipher)
                return LoadEnd::WrongKey;
            // A complete frame that does not check was changed after it was written.
            return LoadEnd::Damaged;
        }
        const bool lazy = length > format::kLazyFrameLength;
        DecodedFrame decoded;
        try {
            decoded = decodeFrame(frame.constData(), length, m_cipher.get(), *m_registry, scratch,
                                  lazy ? format::kPreviewTextBytes : -1);
        } catch (const FormatError &error) {
            return Result<LoadEnd>::failure(error.message());
        }
        const auto existing = m_entries.find(decoded.key);
        if (existing != m_entries.end())
            ++m_obsolete;
        if (!decoded.value) {
            if (existing != m_entries.end())
                m_entries.erase(existing);
        } else {
            Entry entry = lazy ? Entry{std::nullopt, std::move(decoded.value), offset, length}
                               : Entry{std::move(decoded.value), std::nullopt, offset, length};
            if (existing != m_entries.end())
                existing->second = std::move(entry);
            else
                m_entries.emplace(std::move(decoded.key), std::move(entry));
        }
        offset += length;
    }
    return LoadEnd::Complete;
}

QString Box::asidePath(const char *mark) const
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base =
        path(format::kDataSuffix) + QStringLiteral(".%1-%2").arg(QLatin1String(mark), stamp);
    QString target = base;
    for (int n = 2; QFile::exists(target); ++n)
        target = base + QStringLiteral("-%1").arg(n);
    return target;
}

Status Box::setAside()
{
    const QString target = asidePath(format::kUnreadableMark);
    m_file.close();
    if (!QFile::rename(path(format::kDataSuffix), target))
        return Status::failure(
            QStringLiteral("Cannot set the unreadable box \"%1\" aside.").arg(m_name));
    qCWarning(lcVellum).noquote()
        << QStringLiteral("The box \"%1\" cannot be read with the current key; its file was kept "
                          "as %2 and the box starts empty.")
               .arg(m_name, target);
    m_setAsidePath = target;
    m_entries.clear();
    m_obsolete = 0;
    return openDataFile();
}

// Copies the data file from the recovery point to its end into a new file beside it, and makes
// the copy durable, before open() cuts those bytes off.
Status Box::keepDamagedTail()
{
    const auto failure = [this](const QString &error) {
        return Status::failure(
            QStringLiteral("Cannot keep the damaged part of the box \"%1\" aside: %2")
                .arg(m_name, error));
    };
    QFile copy(asidePath(format::kDamagedMark));
    if (!openOwnerOnly(copy, QIODevice::WriteOnly | QIODevice::NewOnly))
        return failure(copy.errorString());
    // From here on a failure leaves no partial copy behind.
    const auto abandon = [&copy, &failure](const QString &error) {
        copy.remove();
        return failure(error);
    };
    if (!m_file.seek(m_recoveryPoint))
        return abandon(m_file.errorString());
    QByteArray chunk(format::kCompactionBufferSize, Qt::Uninitialized);
    qint64 read = 0;
    while ((read = m_file.read(chunk.data(), chunk.size())) > 0) {
        if (copy.write(chunk.constData(), read) != read)
            return abandon(copy.errorString());
    }
    if (read < 0)
        return abandon(m_file.errorString());
    if (!copy.flush())
        return abandon(copy.errorString());
    if (::fsync(copy.handle()) != 0)
        return abandon(QString::fromLocal8Bit(std::strerror(errno)));
    copy.close();
    qCWarning(lcVellum).noquote()
        << QStringLiteral("The box \"%1\" is damaged at byte %2; the %3 bytes cut from there were "
                          "kept as %4.")
               .arg(m_name)
               .arg(m_recoveryPoint)
               .arg(m_file.size() - m_recoveryPoint)
               .arg(copy.fileName());
    m_damagedCopyPath = copy.fileName();
    return Status::success();
}

std::optional<Value> Box::get(const Key &key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second.value ? it->second.value : readStoredValue(it->second);
}

std::optional<Value> Box::readStoredValue(const Entry &entry) const
{
    QFile reader(m_file.fileName());
    QByteArray &frame = m_readFrame;
    frame.resize(entry.length);
    const uint32_t seed = m_cipher ? m_cipher->keyChecksum() : 0;
    if (!reader.open(QIODevice::ReadOnly) || !reader.seek(entry.offset) ||
        reader.read(frame.data(), entry.length) != entry.length ||
        frameLength(frame.constData() + entry.length - format::kChecksumSize) !=
            frameChecksum(frame.constData(), entry.length - format::kChecksumSize, seed)) {
        qCWarning(lcVellum).noquote()
            << QStringLiteral("Cannot read a value of the box \"%1\" back from its file.")
                   .arg(m_name);
        return std::nullopt;
    }
    try {
        return decodeFrame(frame.constData(), entry.length, m_cipher.get(), *m_registry,
                           m_readScratch)
            .value;
    } catch (const FormatError &error) {
        qCWarning(lcVellum).noquote() << error.message();
        return std::nullopt;
    }
}

std::vector<Key> Box::keys() const
{
    std::vector<Key> keys;
    keys.reserve(m_entries.size());
    for (const auto &[key, entry] : m_entries)
        keys.push_back(key);
    return keys;
}

std::vector<Value> Box::values() const
{
    std::vector<Value> values;
    values.reserve(m_entries.size());
    for (const auto &[key, entry] : m_entries)
        if (std::optional<Value> value = entry.value ? entry.value : readStoredValue(entry))
            values.push_back(std::move(*value));
    return values;
}

std::vector<Value> Box::previews() const
{
    std::vector<Value> values;
    values.reserve(m_entries.size());
    for (const auto &[key, entry] : m_entries)
        values.push_back(entry.value ? *entry.value : *entry.preview);
    return values;
}

Status Box::put(const Key &key, const Value &value)
{
    return writeFrames({{key, &value}});
}

Status Box::putAll(const std::vector<std::pair<Key, Value>> &entries)
{
    std::vector<std::pair<Key, const Value *>> frames;
    frames.reserve(entries.size());
    for (const auto &[key, value] : entries)
        frames.emplace_back(key, &value);
    return writeFrames(frames);
}

Status Box::remove(const Key &key)
{
    if (!contains(key))
        return Status::success();
    return writeFrames({{key, nullptr}});
}

Status Box::writeFrames(const std::vector<std::pair<Key, const Value *>> &frames)
{
    if (!isOpen())
        return Status::failure(QStringLiteral("The box \"%1\" is closed.").arg(m_name));
    QByteArray buffer;
    std::vector<std::pair<qint64, qint64>> spans; // offset, length of each frame
    // The cut value of each frame kept in the file, read back from the bytes just made, so that
    // it equals what the next open finds.
    std::vector<std::optional<Value>> previews;
    try {
        for (const auto &[key, value] : frames) {
            const qsizetype start = buffer.size();
            appendFrame(buffer, key, value, m_cipher.get(), *m_registry);
            const qsizetype length = buffer.size() - start;
            spans.emplace_back(m_writePos + start, length);
            previews.emplace_back();
            if (value && length > format::kLazyFrameLength)
                previews.back() = decodeFrame(buffer.constData() + start, length, m_cipher.get(),
                                              *m_registry, m_readScratch, format::kPreviewTextBytes)
                                      .value;
        }
    } catch (const FormatError &error) {
        return Status::failure(error.message());
    }

    // Readers see the new values at once; what they replace is kept to undo a failed write.
    std::vector<std::pair<Key, std::optional<Entry>>> undo;
    const int obsoleteBefore = m_obsolete;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto &[key, value] = frames[i];
        const auto existing = m_entries.find(key);
        std::optional<Entry> previous;
        if (existing != m_entries.end()) {
            ++m_obsolete;
            previous = std::move(existing->second);
            m_entries.erase(existing);
        }
        undo.emplace_back(key, std::move(previous));
        if (value) {
            const bool lazy = previews[i].has_value();
            m_entries.emplace(key, Entry{lazy ? std::nullopt : std::optional<Value>(*value),
                                         std::move(previews[i]), spans[i].first, spans[i].second});
        }
    }

    if (!m_file.seek(m_writePos) || m_file.write(buffer) != buffer.size()) {
        const QString error = m_file.errorString();
        m_file.resize(m_writePos); // drop any part of the frames that did reach the file
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            m_entries.erase(it->first);
            if (it->second)
                m_entries.emplace(it->first, std::move(*it->second));
        }
        m_obsolete = obsoleteBefore;
        return Status::failure(error);
    }
    m_writePos += buffer.size();
    compactIfNeeded();
    return Status::success();
}

void Box::compactIfNeeded()
{
    if (m_obsolete <= format::kCompactionMinObsolete)
        return;
    // With no live key the ratio is unbounded, so an emptied box is compacted too.
    if (!m_entries.empty() &&
        double(m_obsolete) / double(m_entries.size()) <= format::kCompactionMinRatio)
        return;
    if (Status compacted = compact(); !compacted)
        qCWarning(lcVellum).noquote() << compacted.error();
}

Status Box::clear()
{
    if (!isOpen())
        return Status::failure(QStringLiteral("The box \"%1\" is closed.").arg(m_name));
    if (!m_file.resize(0))
        return Status::failure(m_file.errorString());
    m_writePos = 0;
    m_entries.clear();
    m_obsolete = 0;
    return Status::success();
}

Status Box::copyLiveFrames(QFile &target, std::vector<Entry *> &ordered)
{
    QByteArray buffer;
    buffer.reserve(format::kCompactionBufferSize);
    QByteArray frame;
    for (Entry *entry : ordered) {
        frame.resize(entry->length);
        if (!m_file.seek(entry->offset) ||
            m_file.read(frame.data(), entry->length) != entry->length)
            return Status::failure(QStringLiteral("Could not compact box: Unexpected EOF."));
        buffer.append(frame);
        if (buffer.size() >= format::kCompactionBufferSize) {
            if (target.write(buffer) != buffer.size())
                return Status::failure(target.errorString());
            buffer.clear();
        }
    }
    if (target.write(buffer) != buffer.size() || !target.flush())
        return Status::failure(target.errorString());
    return Status::success();
}

Status Box::compact()
{
    if (m_compacting || !isOpen())
        return Status::success();
    m_compacting = true;
    std::vector<Entry *> ordered;
    for (auto &[key, entry] : m_entries)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const Entry *a, const Entry *b) { return a->offset < b->offset; });

    const QString compactionPath = path(format::kCompactionSuffix);
    QFile target(compactionPath);
    Status copied = openOwnerOnly(target, QIODevice::WriteOnly | QIODevice::Truncate)
                        ? copyLiveFrames(target, ordered)
                        : Status::failure(target.errorString());
    target.close();
    if (!copied) {
        QFile::remove(compactionPath);
        m_compacting = false;
        return copied;
    }
    m_file.close();
    // rename() replaces the data file atomically: a crash leaves either file whole.
    const bool renamed = std::rename(QFile::encodeName(compactionPath).constData(),
                                     QFile::encodeName(path(format::kDataSuffix)).constData()) == 0;
    Status reopened = openDataFile();
    m_compacting = false;
    if (!renamed) {
        QFile::remove(compactionPath);
        return Status::failure(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!reopened)
        return reopened;
    qint64 position = 0;
    for (Entry *entry : ordered) {
        entry->offset = position;
        position += entry->length;
    }
    m_writePos = position;
    m_obsolete = 0;
    return Status::success();
}

void Box::close()
{
    if (!m_lockFile.isOpen())
        return;
    m_file.close();
    ::flock(m_lockFile.handle(), LOCK_UN);
    m_lockFile.close();
    QFile::remove(m_lockFile.fileName());
}

} // namespace tarvex::vellum
