#pragma once

#include "frame.h"
#include "type_registry.h"
#include "util/result.h"
#include "value.h"

#include <QFile>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarvex::vellum
{

class AesCipher;

// One box: an append-only file of frames plus the in-memory table of its live keys.
//
// Small values are held in memory. Values of frames longer than format::kLazyFrameLength are
// checked when the box opens but read again from the file (and decrypted) on each get(). Writes,
// clears and compactions run synchronously on the caller's thread, so operations of one box are
// naturally serialised; a Box is not thread-safe. While open, the box holds an exclusive lock on
// "<name>.lock", so a second process (or a second Box in this one) cannot open it.
class Box
{
public:
    struct Options {
        QString directory;
        QString name;                      // lower-cased on open
        std::shared_ptr<AesCipher> cipher; // null for a box stored in the clear
        const TypeRegistry *registry = &TypeRegistry::global();
    };

    // Opens or creates the box files and loads every live key. A torn or damaged tail is cut
    // off (logged as "Recovering corrupted box."); when more than a torn last frame goes, the
    // cut bytes are first copied beside the box (see damagedCopyPath()). An encrypted box whose
    // first frame fails its checksum under this key is not cut: its file is set aside (see
    // setAsidePath()) and the box starts empty. Fails for a locked box, a frame that checks but
    // cannot be decoded, or damaged bytes that cannot be copied aside (the file is then left
    // as it was). Folders and files the box creates are for the owner only (0700, 0600).
    static Result<std::unique_ptr<Box>> open(Options options);
    ~Box();
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    const QString &name() const { return m_name; }
    bool isOpen() const { return m_file.isOpen(); }
    // For a box opened on a worker thread and used on another: its files go to that thread.
    // Called on the thread that opened it, before the box is handed over.
    void moveToThread(QThread *thread)
    {
        m_file.moveToThread(thread);
        m_lockFile.moveToThread(thread);
    }
    bool isEncrypted() const { return m_cipher != nullptr; }

    // The value under key, or nothing. A value kept in the file that can no longer be read
    // (the file was damaged behind the box's back) is logged and gives nothing.
    std::optional<Value> get(const Key &key) const;
    bool contains(const Key &key) const { return m_entries.count(key) > 0; }
    int size() const { return static_cast<int>(m_entries.size()); }
    // Keys and values in key order: integers ascending, then texts by UTF-16 code units.
    std::vector<Key> keys() const;
    std::vector<Value> values() const;
    // As values(), but a value kept in the file comes from memory with each of its texts cut
    // to its first format::kPreviewTextBytes bytes (at a character boundary): a listing that
    // reads nothing from the file, however large the values. get() gives a whole value.
    std::vector<Value> previews() const;

    // Appends the frames of all entries in one write. On failure nothing changes.
    Status put(const Key &key, const Value &value);
    Status putAll(const std::vector<std::pair<Key, Value>> &entries);
    // Appends a deletion frame when key is live; otherwise writes nothing.
    Status remove(const Key &key);
    Status clear();
    Status compact();
    void close();

    // Diagnostics for callers and tests.
    int obsoleteCount() const { return m_obsolete; }
    qint64 writePosition() const { return m_writePos; }
    // Where the unreadable file was moved on open, or empty.
    const QString &setAsidePath() const { return m_setAsidePath; }
    // Where the bytes cut from a damaged file were copied on open, or empty.
    const QString &damagedCopyPath() const { return m_damagedCopyPath; }

private:
    struct Entry {
        std::optional<Value> value; // empty while the value is kept in the file
        std::optional<Value> preview; // the cut value of one kept in the file
        qint64 offset = 0;
        qint64 length = 0;
    };
    // How the walk over the frames ended: at the end of the file, at a last frame that a
    // write left incomplete, at bytes no writer produces, or at a first frame of another key.
    enum class LoadEnd { Complete, Torn, Damaged, WrongKey };

    Box() = default;
    QString path(const char *suffix) const;
    Status lock();
    Status openDataFile();
    Result<LoadEnd> load();
    Status setAside();
    QString asidePath(const char *mark) const;
    Status keepDamagedTail();
    Status writeFrames(const std::vector<std::pair<Key, const Value *>> &frames);
    void compactIfNeeded();
    Status copyLiveFrames(QFile &target, std::vector<Entry *> &ordered);
    std::optional<Value> readStoredValue(const Entry &entry) const;

    QString m_directory;
    QString m_name;
    std::shared_ptr<AesCipher> m_cipher;
    const TypeRegistry *m_registry = nullptr;
    std::map<Key, Entry> m_entries;
    int m_obsolete = 0;
    qint64 m_writePos = 0;
    qint64 m_recoveryPoint = 0;
    bool m_compacting = false;
    QFile m_file;
    QFile m_lockFile;
    QString m_setAsidePath;
    QString m_damagedCopyPath;
    // Reused by readStoredValue so reading large values back does not allocate each time.
    mutable QByteArray m_readFrame;
    mutable QByteArray m_readScratch;
};

// Creates path and its missing parents for the owner only (0700): the umask can narrow that
// but never widen it. Folders that exist already keep their permissions. False when path is
// not a folder afterwards.
bool makeOwnerOnlyPath(const QString &path);

} // namespace tarvex::vellum
