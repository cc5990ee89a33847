/*
 * Opens the three boxes of the store and finds or makes the key that encrypts two of them. init()
 * goes from the key to a cipher and from the cipher to the boxes, stopping at the first failure;
 * the clipboard box can instead be opened on a worker thread, which hands it back through a queued
 * call. The key comes from the secure storage, or from a key file when that storage fails or holds
 * something undecodable. The settings functions throw StoreStateError until init() has opened
 * their box.
 */
#include "local_db_service.h"

#include "shared/models/clipboard_item.h"
#include "shared/models/device.h"
#include "vellum/aes_cipher.h"
#include "vellum/type_registry.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <openssl/rand.h>

Q_LOGGING_CATEGORY(lcStore, "tarvex.store")

namespace tarvex
{

namespace
{

const QString kBoxDevices = QStringLiteral("devices");
const QString kBoxClipboard = QStringLiteral("clipboard_history");
const QString kBoxSettings = QStringLiteral("settings");

void logFallback(const QString &error)
{
    qCWarning(lcStore).noquote()
        << QStringLiteral("セキュアストレージが利用できないためファイルにフォールバックします: ") +
               error;
}

// White space around the text is not part of the key: a key file saved by an editor or by
// "echo" ends in a line end, and refusing it would stop start-up.
Result<QByteArray> decodeKey(const QString &stored)
{
    const QString text = stored.trimmed();
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An empty text decodes without an error, to an empty key, so it has to be refused separately.
    if (!decoded || text.isEmpty())
        return Result<QByteArray>::failure(QStringLiteral("The stored key is not valid Base64."));
    return *decoded;
}

// Gives 32 bytes from OpenSSL's generator. The array starts uninitialized, so a failed fill ends
// the process here rather than let its leftover contents serve as a key.
QByteArray newKey()
{
    QByteArray key(32, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), 32) != 1)
        qFatal("The system's secure random generator failed.");
    return key;
}

// The key file is readable and writable by its owner only.
void restrictToOwnerOnly(const QString &path)
{
    QFile file(path);
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        qCWarning(lcStore).noquote()
            << QStringLiteral("フォールバック鍵ファイルのパーミッション設定に失敗しました: ") +
                   file.errorString();
}

void registerAdapters()
{
    auto &registry = vellum::TypeRegistry::global();
    if (!registry.isRegistered(DeviceAdapter::kTypeId))
        registry.registerAdapter(std::make_shared<DeviceAdapter>());
    if (!registry.isRegistered(ClipboardItemAdapter::kTypeId))
        registry.registerAdapter(std::make_shared<ClipboardItemAdapter>());
}

} // namespace

LocalDbService::LocalDbService(platform::SecureStorage &secureStorage,
                               platform::PlatformPaths &paths)
    : m_secureStorage(secureStorage), m_paths(paths)
{
}

// Looks at the box itself and not at m_initialized: with a background opening, clipboardBox()
// still throws after init() has succeeded, until the worker's box has arrived.
vellum::Box &LocalDbService::require(const std::unique_ptr<vellum::Box> &box, const char *accessor)
{
    if (!box)
        throw StoreStateError(
            QLatin1String(accessor) +
            QStringLiteral(" は LocalDbService.init() 完了前はアクセスできません"));
    return *box;
}

QCoro::Task<Status> LocalDbService::init(HistoryOpening history)
{
    if (m_initialized)
        co_return Status::success();
    const QString directory = m_paths.documentsDir();
    registerAdapters();
    Result<QByteArray> key = co_await loadOrCreateEncryptionKey();
    if (!key)
        co_return key.status();
    auto cipher = vellum::AesCipher::create(key.value());
    if (!cipher)
        co_return cipher.status();

    const bool historyNow = history == HistoryOpening::withTheRest;
    // With inBackground the clipboard entry has a null slot, so the loop opens devices and
    // settings only. The first box that does not open ends init() with its name before the error,
    // and m_initialized stays false.
    const std::pair<std::unique_ptr<vellum::Box> *, QString> boxes[] = {
        {&m_deviceBox, kBoxDevices},
        {&m_settingsBox, kBoxSettings},
        {historyNow ? &m_clipboardBox : nullptr, kBoxClipboard}};
    for (const auto &[slot, name] : boxes) {
        if (!slot)
            continue;
        auto box =
            vellum::Box::open({directory, name, slot == &m_settingsBox ? nullptr : cipher.value()});
        if (!box)
            co_return Status::failure(QStringLiteral("%1: %2").arg(name, box.error()));
        *slot = std::move(box.value());
    }
    if (historyNow)
        m_clipboardOpened->complete(Status::success());
    else
        openClipboardBoxInBackground(directory, key.value());
    m_initialized = true;
    co_return Status::success();
}

void LocalDbService::openClipboardBoxInBackground(const QString &directory, const QByteArray &key)
{
    LocalDbService *self = this; // outlives the work: m_opener waits for it on destruction
    QThread *home = thread();
    // The directory and key are captured as copies: the references point into init()'s frame,
    // which can be gone before the worker runs.
    m_opener.start([self, directory, key, home] {
        // A cipher of its own: a cipher's context serves one thread at a time.
        auto opened = std::make_shared<Result<std::unique_ptr<vellum::Box>>>(
            Status::failure(QStringLiteral("no cipher")));
        if (auto cipher = vellum::AesCipher::create(key))
            *opened = vellum::Box::open({directory, kBoxClipboard, cipher.value()});
        else
            *opened = cipher.status();
        // Qt lets an object be moved only by the thread it lives in, so the worker that opened the
        // box has to push it over before posting the result.
        if (*opened)
            opened->value()->moveToThread(home);
        QMetaObject::invokeMethod(
            self,
            [self, opened] {
                if (!*opened) {
                    self->m_clipboardOpened->complete(
                        Status::failure(QStringLiteral("%1: %2").arg(kBoxClipboard, opened->error())));
                    return;
                }
                // The box is in place before the wait completes, so whoever resumes on success can
                // call clipboardBox() at once.
                self->m_clipboardBox = std::move(opened->value());
                self->m_clipboardOpened->complete(Status::success());
            },
            Qt::QueuedConnection);
    });
}

QCoro::Task<Status> LocalDbService::clipboardBoxOpened()
{
    // A share of its own keeps the awaited object alive even if the service is destroyed during
    // the wait.
    const std::shared_ptr<OneShot<Status>> opened = m_clipboardOpened;
    co_return co_await opened->wait();
}

QString LocalDbService::keyFilePath() const
{
    return QDir(m_paths.applicationSupportDir()).filePath(kKeyFileName);
}

// Tries the sources in order. A valid entry in the secure storage wins; a failed read or an
// undecodable entry leads to the key file; with no entry, an existing key file is adopted, and
// only without one is a new key made.
QCoro::Task<Result<QByteArray>> LocalDbService::loadOrCreateEncryptionKey()
{
    Result<std::optional<QString>> stored = co_await m_secureStorage.read(kKeychainEntry);
    if (!stored) {
        logFallback(stored.error());
        co_return loadOrCreateFallbackKey();
    }
    if (stored.value()) {
        Result<QByteArray> key = decodeKey(*stored.value());
        if (key)
            co_return key;
        logFallback(key.error());
        co_return loadOrCreateFallbackKey();
    }
    // The keychain has no key yet. A key file left from a time without a keychain holds the key
    // of the existing encrypted boxes: adopt it rather than make a new key that cannot read them.
    const QString keyFile = keyFilePath();
    if (QFile::exists(keyFile))
        co_return co_await adoptFallbackKey(keyFile);
    const QByteArray key = newKey();
    if (Status written =
            co_await m_secureStorage.write(kKeychainEntry, QString::fromLatin1(key.toBase64()));
        !written) {
        logFallback(written.error());
        co_return loadOrCreateFallbackKey();
    }
    co_return Result<QByteArray>(key);
}

// Returns the file's key even when copying it into the secure storage fails; the file then stays,
// and the next start can try again.
QCoro::Task<Result<QByteArray>> LocalDbService::adoptFallbackKey(QString keyFile)
{
    Result<QByteArray> key = loadOrCreateFallbackKey();
    if (!key)
        co_return key;
    const QString text = QString::fromLatin1(key.value().toBase64());
    Status written = co_await m_secureStorage.write(kKeychainEntry, text);
    if (!written) {
        logFallback(written.error());
        co_return key;
    }
    // Remove the file only once the keychain is seen to hold the very same key.
    Result<std::optional<QString>> check = co_await m_secureStorage.read(kKeychainEntry);
    if (check && check.value() == text && QFile::remove(keyFile))
        qCInfo(lcStore, "The store key was moved from the key file into the keychain.");
    co_return key;
}

// An existing file is the final word: if it cannot be opened or decoded the result is a failure,
// not a new key, which could not read boxes encrypted with the old one.
Result<QByteArray> LocalDbService::loadOrCreateFallbackKey()
{
    const QString path = keyFilePath();
    QFile file(path);
    if (file.exists()) {
        restrictToOwnerOnly(path);
        if (!file.open(QIODevice::ReadOnly))
            return Result<QByteArray>::failure(file.errorString());
        return decodeKey(QString::fromLatin1(file.readAll()));
    }
    if (!vellum::makeOwnerOnlyPath(QFileInfo(path).absolutePath()))
        return Result<QByteArray>::failure(QStringLiteral("Cannot create %1.").arg(path));
    // NewOnly makes the open fail if a file has appeared since the check above, instead of
    // overwriting its key. The 44 is the Base64 length of 32 bytes: ten groups of three give 40
    // characters, the last two bytes a padded group of four.
    const QByteArray key = newKey();
    // Created with owner-only permissions, so the key is never readable by others.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFile::ReadOwner | QFile::WriteOwner) ||
        file.write(key.toBase64()) != 44 || !file.flush())
        return Result<QByteArray>::failure(file.errorString());
    file.close();
    restrictToOwnerOnly(path);
    return key;
}

bool LocalDbService::getSetting(const QString &key, bool defaultValue) const
{
    const std::optional<vellum::Value> value = settingsBox().get(key);
    if (!value)
        return defaultValue;
    // This asks whether the value is a boolean at all, not whether it is true: a stored false
    // passes and is returned.
    if (!value->asBoolean())
        throw SettingTypeError(QStringLiteral("The setting \"%1\" is not a boolean.").arg(key));
    return *value->asBoolean();
}

QString LocalDbService::getSetting(const QString &key, const QString &defaultValue) const
{
    return getTextSetting(key).value_or(defaultValue);
}

std::optional<QString> LocalDbService::getTextSetting(const QString &key) const
{
    const std::optional<vellum::Value> value = settingsBox().get(key);
    if (!value)
        return std::nullopt;
    if (!value->asUtf8())
        throw SettingTypeError(QStringLiteral("The setting \"%1\" is not a text.").arg(key));
    return value->toString();
}

Status LocalDbService::setSetting(const QString &key, bool value)
{
    Status written = settingsBox().put(key, vellum::Value::boolean(value));
    if (written)
        Q_EMIT settingChanged(key);
    return written;
}

// Needs a real QString argument: a plain string literal would choose the bool overload, since
// pointer to bool is a standard conversion and ranks above the one to QString.
Status LocalDbService::setSetting(const QString &key, const QString &value)
{
    Status written = settingsBox().put(key, vellum::Value::text(value));
    if (written)
        Q_EMIT settingChanged(key);
    return written;
}

} // namespace tarvex
