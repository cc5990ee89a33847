#include "box.h"

#include "aes_cipher.h"
#include "errors.h"
#include "format.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcVellum, "tarvex.vellum")

namespace tarvex::vellum
{

Result<std::unique_ptr<Box>> Box::open(Options options)
{
    std::unique_ptr<Box> box(new Box());
    box->m_directory = options.directory;
    box->m_name = options.name.toLower();
    box->m_cipher = std::move(options.cipher);
    box->m_registry = options.registry;

    if (!QDir().mkpath(box->m_directory))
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
    case LoadEnd::Damaged:
        // A torn tail from a crash (or damage further in): everything after the last good
        // frame is dropped so that new frames start on a clean boundary.
        qCWarning(lcVellum, "Recovering corrupted box.");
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
    if (!m_lockFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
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
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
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
        // Too short for a length field, an impossible length or a frame running past the end
        // of the file: a write was cut short here.
        if (fileSize - offset < format::kLengthSize)
            return LoadEnd::Damaged;
        frame.resize(format::kLengthSize);
        if (reader.read(frame.data(), format::kLengthSize) != format::kLengthSize)
            return Result<LoadEnd>::failure(reader.errorString());
        const qint64 length = frameLength(frame.constData());
        if (length < format::kMinFrameLength || offset + length > fileSize)
            return LoadEnd::Damaged;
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
            return LoadEnd::Damaged;
        }
        const bool lazy = length > format::kLazyFrameLength;
        DecodedFrame decoded;
        try {
            decoded =
                decodeFrame(frame.constData(), length, m_cipher.get(), *m_registry, scratch, lazy);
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
            Entry entry{lazy ? std::nullopt : std::move(decoded.value), offset, length};
            if (existing != m_entries.end())
                existing->second = std::move(entry);
            else
                m_entries.emplace(std::move(decoded.key), std::move(entry));
        }
        offset += length;
    }
    return LoadEnd::Complete;
}

Status Box::setAside()
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path(format::kDataSuffix) + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFile::exists(target); ++n)
        target = path(format::kDataSuffix) + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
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
    try {
        for (const auto &[key, value] : frames) {
            const qsizetype start = buffer.size();
            appendFrame(buffer, key, value, m_cipher.get(), *m_registry);
            spans.emplace_back(m_writePos + start, buffer.size() - start);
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
            const bool lazy = spans[i].second > format::kLazyFrameLength;
            m_entries.emplace(key, Entry{lazy ? std::nullopt : std::optional<Value>(*value),
                                         spans[i].first, spans[i].second});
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
    Status copied = target.open(QIODevice::WriteOnly | QIODevice::Truncate)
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
