#pragma once

#include "platform/platform_paths.h"
#include "platform/secure_storage.h"
#include "util/async.h"
#include "util/result.h"
#include "vellum/box.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tarvex {

// Raised by the box accessors when used before init() has opened the boxes: a programming
// error, not an expected failure.
class StoreStateError : public std::logic_error
{
public:
    explicit StoreStateError(const QString &message) : std::logic_error(message.toStdString()) {}
};

// Raised when a setting is read as a type other than the one stored under its key.
class SettingTypeError : public std::logic_error
{
public:
    explicit SettingTypeError(const QString &message) : std::logic_error(message.toStdString()) {}
};

// The application's only persistent store: the boxes "devices" and "clipboard_history"
// (encrypted with the store key) and "settings" (in the clear), all in the documents folder.
// The store key lives in the system keychain, or in the key file ".vellum_key" (mode 600)
// when the keychain cannot be used.
class LocalDbService : public QObject
{
    Q_OBJECT
public:
    static inline const QString kKeychainEntry = QStringLiteral("vellum_encryption_key");
    static inline const QString kKeyFileName = QStringLiteral(".vellum_key");

    LocalDbService(platform::SecureStorage &secureStorage, platform::PlatformPaths &paths);

    // The clipboard history can be long (hundreds of megabytes take a few hundred
    // milliseconds to open): the application opens its box on a worker while the rest starts.
    enum class HistoryOpening { withTheRest, inBackground };

    // Opens the store; a second call after success returns at once. (Two functions, not a
    // default argument: g++ 12 destroys the default argument of a coroutine twice.)
    QCoro::Task<Status> init() { return init(HistoryOpening::withTheRest); }
    QCoro::Task<Status> init(HistoryOpening history);
    bool isInitialized() const { return m_initialized; }
    // Completes once the clipboard box is open, or could not be opened; at once when init
    // opened it with the rest.
    QCoro::Task<Status> clipboardBoxOpened();
    bool isClipboardBoxOpen() const { return m_clipboardBox != nullptr; }

    vellum::Box &deviceBox() const { return require(m_deviceBox, "deviceBox"); }
    vellum::Box &clipboardBox() const { return require(m_clipboardBox, "clipboardBox"); }
    vellum::Box &settingsBox() const { return require(m_settingsBox, "settingsBox"); }

    // The stored setting, or defaultValue when the key is absent. A stored value of another
    // type is a programming error and throws SettingTypeError.
    bool getSetting(const QString &key, bool defaultValue) const;
    QString getSetting(const QString &key, const QString &defaultValue) const;
    // Absent keys give nothing: for settings that have no default.
    std::optional<QString> getTextSetting(const QString &key) const;
    // Stores the value; returns once the box has written it.
    Status setSetting(const QString &key, bool value);
    Status setSetting(const QString &key, const QString &value);

Q_SIGNALS:
    // A setting was stored (emitted after the box has written it).
    void settingChanged(const QString &key);

private:
    static vellum::Box &require(const std::unique_ptr<vellum::Box> &box, const char *accessor);
    QCoro::Task<Result<QByteArray>> loadOrCreateEncryptionKey();
    QCoro::Task<Result<QByteArray>> adoptFallbackKey(QString keyFile);
    Result<QByteArray> loadOrCreateFallbackKey();
    QString keyFilePath() const;
    void openClipboardBoxInBackground(const QString &directory, const QByteArray &key);

    platform::SecureStorage &m_secureStorage;
    platform::PlatformPaths &m_paths;
    std::unique_ptr<vellum::Box> m_deviceBox;
    std::unique_ptr<vellum::Box> m_clipboardBox;
    std::unique_ptr<vellum::Box> m_settingsBox;
    bool m_initialized = false;
    std::shared_ptr<OneShot<Status>> m_clipboardOpened = std::make_shared<OneShot<Status>>();
    // Declared last, so destroyed first: it waits for an opening still running, whose result
    // is posted to this object and dropped with it.
    QThreadPool m_opener;
};

} // namespace tarvex
