/*
 * Connects the settings page to the application-wide providers, which hold the choices; of the
 * settings, this model keeps only the missing-folder flag for itself. Reads go straight to the
 * provider or identity service on each call. Writes start an asynchronous call there, and the page
 * hears of the new value through the change signals the constructor passes on. Switches that need
 * desktop support read as off where the platform lacks it. The background and login switches are
 * linked, because the login entry is written with both choices.
 */
#include "settings_screen.h"

#include "core/docs/bundled_docs.h"
#include "core/notices/notices.h"
#include "core/routing/app_router.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/save_folder_opener.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/status_icon.h"
#include "shared/models/wire_types.h"
#include "shared/providers/app_providers.h"
#include "shared/services/device_identity.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>

namespace tarvex {

namespace {

// Opens the save folder; false with the folder's path when it could not be shown.
QCoro::Task<std::pair<bool, QString>> showFolder(FileTransferService *transfers,
                                                 SaveFolderOpener *opener)
{
    // Read once before the wait and returned with the result, so a notice names the folder that
    // was really tried even if the setting changes meanwhile.
    const QString folder = transfers->saveDir();
    // Without an opener the && stops before co_await, so nothing is awaited and the result is
    // false.
    const bool shown = opener && co_await opener->open(folder);
    co_return std::pair<bool, QString>(shown, folder);
}

} // namespace

SettingsScreenModel::SettingsScreenModel(const ScreenContext &context, QObject *parent)
    : QObject(parent), m_context(context)
{
    AppProviders *providers = m_context.providers;
    connect(providers, &AppProviders::autoSyncChanged, this, &SettingsScreenModel::autoSyncChanged);
    connect(providers, &AppProviders::keepRunningChanged, this, &SettingsScreenModel::keepRunningChanged);
    connect(providers, &AppProviders::startAtLoginChanged, this, &SettingsScreenModel::startAtLoginChanged);
    // The flag is refreshed before the signal goes out: pathMissing shares this notify signal, and
    // a binding that reads it again at once would otherwise get the old answer.
    connect(providers, &AppProviders::downloadPathChanged, this, [this] {
        checkPath();
        Q_EMIT downloadPathChanged();
    });
    connect(&providers->services().identity(), &DeviceIdentity::nameChanged, this,
            &SettingsScreenModel::deviceNameChanged);
    // The connection above covers later changes only, so the path already stored needs its own
    // first check.
    checkPath();
}

bool SettingsScreenModel::autoSync() const
{
    return m_context.providers->autoSync();
}

bool SettingsScreenModel::keepRunning() const
{
    // Reads false without a status icon even when the stored choice is true; the stored choice
    // itself is left alone.
    return canKeepRunning() && m_context.providers->keepRunning();
}

bool SettingsScreenModel::canKeepRunning() const
{
    return m_context.platform->statusIcon && m_context.platform->statusIcon->isAvailable();
}

bool SettingsScreenModel::startAtLogin() const
{
    return canStartAtLogin() && m_context.providers->startAtLogin();
}

QString SettingsScreenModel::deviceName() const
{
    return m_context.providers->services().identity().deviceName();
}

bool SettingsScreenModel::isDefaultPath() const
{
    // An empty stored path stands for the default folder; the title, the subtitle and checkPath()
    // all rely on this.
    return m_context.providers->downloadPath().isEmpty();
}

QString SettingsScreenModel::pathTitle() const
{
    return isDefaultPath() ? QStringLiteral("デフォルト") : m_context.providers->downloadPath();
}

QString SettingsScreenModel::pathSubtitle() const
{
    return isDefaultPath() ? QStringLiteral("受信ファイルはこの端末のダウンロードフォルダに保存されます")
                           : QStringLiteral("カスタム");
}

QString SettingsScreenModel::version() const
{
    return QLatin1String(wire::kAppVersion);
}

// Checked each time the tile shows a custom path, at once and without waiting.
void SettingsScreenModel::checkPath()
{
    const QString path = m_context.providers->downloadPath();
    // The default is not reported as missing. A custom path counts as missing when nothing is
    // there, and also when it names a plain file, since isDir() is false for both.
    m_pathMissing = !path.isEmpty() && !QFileInfo(path).isDir();
}

void SettingsScreenModel::setAutoSync(bool on)
{
    QCoro::connect(m_context.providers->toggle(on), this, [](const Status &) {});
}

void SettingsScreenModel::setKeepRunning(bool on)
{
    if (!canKeepRunning())
        return;
    // The call is started but not awaited. setStartAtLogin() below reads keepRunning() right
    // afterwards, so the login entry gets the value the provider reports at that moment.
    QCoro::connect(m_context.providers->setKeepRunning(on), this, [](const Status &) {});
    // A login start stays hidden only while the application runs on without its window.
    if (startAtLogin())
        setStartAtLogin(true);
}

void SettingsScreenModel::setStartAtLogin(bool on)
{
    if (!canStartAtLogin())
        return;
    // The system's login entry is written first and the setting is stored only if that worked, so
    // a failed write leaves the stored choice as it was.
    const Status written = m_context.platform->autostart->setEnabled(on, keepRunning());
    if (!written) {
        m_context.notices->post(this, QStringLiteral("ログイン時の起動を設定できませんでした: ")
                                          + written.error());
        Q_EMIT startAtLoginChanged(); // the switch goes back to what holds
        return;
    }
    QCoro::connect(m_context.providers->setStartAtLogin(on), this, [](const Status &) {});
}

void SettingsScreenModel::rename(const QString &text)
{
    const QString name = text.trimmed();
    // Blank input such as three spaces trims to nothing and leaves the current name in place.
    if (name.isEmpty())
        return;
    // The signal is sent whatever the status, so that after a failed save the page reads back the
    // name that still holds.
    QCoro::connect(m_context.providers->services().identity().setName(name), this,
                   [this](const Status &) { Q_EMIT deviceNameChanged(); });
}

void SettingsScreenModel::back()
{
    m_context.router->back();
}

void SettingsScreenModel::openDevices()
{
    m_context.router->push(AppRouter::kDevices);
}

void SettingsScreenModel::pickFolder()
{
    if (!m_context.platform->folderPicker)
        return;
    // An outcome that is neither unavailable nor picked passes both tests below, so nothing is
    // changed or announced.
    QCoro::connect(m_context.platform->folderPicker->pickFolder(), this,
                   [this](const platform::Pick<QString> &folder) {
                       if (folder.outcome == platform::PickOutcome::unavailable)
                           m_context.notices->post(this, QStringLiteral("フォルダ選択ダイアログを開けませんでした"));
                       if (folder.outcome == platform::PickOutcome::picked)
                           QCoro::connect(m_context.providers->setPath(folder.value), this,
                                          [](const Status &) {});
                   });
}

void SettingsScreenModel::resetFolder()
{
    QCoro::connect(m_context.providers->reset(), this, [](const Status &) {});
}

void SettingsScreenModel::openSaveFolder()
{
    // The folder comes from the transfer service because the stored path is empty for the default,
    // while saveDir() gives the place where files really go.
    QCoro::connect(showFolder(&m_context.providers->services().transfers(), m_context.folderOpener),
                   this, [this](const std::pair<bool, QString> &result) {
                       if (!result.first)
                           m_context.notices->post(this, QStringLiteral("フォルダを開けませんでした\n保存先: ")
                                                             + result.second);
                   });
}

void SettingsScreenModel::openWebsite()
{
    // Either pointer may be null; the click then does nothing.
    if (m_context.platform->urlOpener && m_context.docs)
        m_context.platform->urlOpener->openUrl(m_context.docs->home());
}

void SettingsScreenModel::openPrivacyPolicy()
{
    if (m_context.platform->urlOpener && m_context.docs)
        m_context.platform->urlOpener->openUrl(m_context.docs->privacy());
}

void SettingsScreenModel::openTerms()
{
    if (m_context.platform->urlOpener && m_context.docs)
        m_context.platform->urlOpener->openUrl(m_context.docs->terms());
}

} // namespace tarvex
