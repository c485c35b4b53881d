#pragma once

#include "app/common/Clock.h"
#include "app/service/UpdateInfo.h"
#include "app/shell/PageFrame.h"
#include "app/transfer/ExportFormats.h"
#include "app/transfer/MigrationBatchCollector.h"

#include <QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace quillo {

class BinaryMessenger;
class FileDialogs;
class NoticeBanner;
struct ImportFlowContext;
class SettingsRow;
class VaultProtection;
class VaultRepository;

// The settings page: the account (sign-in state, password change, sign-out), import and export, cloud
// sync and the update check, and the version. Pushed from the home screen; back closes it.
class SettingsScreen : public PageFrame
{
    Q_OBJECT

public:
    struct Services
    {
        VaultRepository& repository;
        FileDialogs* fileDialogs = nullptr;
        BinaryMessenger* messenger = nullptr;
        Clock clock = systemClock();
        QString version;
        // The signed-in user's e-mail; absent while signed out.
        std::optional<QString> email;
        // AppRoot's sign-out (clears the stored session) and its reaction to a new sign-in.
        std::function<QCoro::Task<>()> signOut;
        std::function<void(QString email)> signedIn;
        // The sync engine: refresh its status, and a forced synchronisation awaited until it has finished.
        std::function<QCoro::Task<>()> refreshSyncStatus;
        std::function<QCoro::Task<>()> syncNow;
        // The update check of the service (raises on failure) and opening a download address (raises with
        // the user's message).
        std::function<QCoro::Task<UpdateInfo>(QString version)> checkForUpdate;
        std::function<QCoro::Task<>(QString url)> openDownloadUrl;

        // Where the account screens and the camera join this page. Each is optional: left empty, the
        // entry that uses it does nothing.
        // Opens the login screen over `settings` and gives the e-mail signed in with, or nothing.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* settings)> signIn;
        // Opens the password change screen.
        std::function<QCoro::Task<>(QWidget* settings)> changePassword;
        // Builds the sync status card; `signInAction` is what its sign-in button runs.
        std::function<QWidget*(QWidget* parent, std::function<void()> signInAction)> makeSyncCard;
        // Opens the camera scan screen; true when it added accounts. Empty: "扫描二维码" reads an image file.
        std::function<QCoro::Task<bool>(QWidget* settings)> scanCodes;

        // The vault's protection: "保险库加密", its password, "在此设备上记住密码", the automatic lock and
        // "立即锁定". Null: those rows are not shown.
        VaultProtection* vault = nullptr;
        std::function<void()> lockNow = {};
        // Minutes without input before the vault locks (0: never), and setting them (kept in the store).
        std::function<int()> autoLockMinutes = {};
        std::function<QCoro::Task<>(int minutes)> setAutoLockMinutes = {};
    };

    explicit SettingsScreen(Services services, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // A new e-mail from the home screen (signed in elsewhere, or signed out).
    void setEmail(const std::optional<QString>& email);

    // The flows of the page; each re-checks that the page is still open after every wait.
    QCoro::Task<> reloadSyncSetting();
    QCoro::Task<> changeSyncSetting(bool enabled);
    QCoro::Task<> runSignInStep(std::function<QCoro::Task<>(QString email)> followUp);
    QCoro::Task<> signOutFromSettings();
    QCoro::Task<> checkForUpdateManually();
    QCoro::Task<> runImportChooser();
    QCoro::Task<> runExportChooser();
    QCoro::Task<> runFileImport();
    QCoro::Task<> runScanImport();
    QCoro::Task<> runFileExport(AccountFileExportFormat format);
    QCoro::Task<> runMigrationQrExport();
    QCoro::Task<> runStandardQrExport();
    QCoro::Task<> changeVaultProtection(bool on);
    QCoro::Task<> changeVaultPassword();
    QCoro::Task<> changeRemembered(bool remember);
    QCoro::Task<> chooseAutoLock();

    const std::optional<QString>& signedInEmail() const { return m_signedInEmail; }
    bool syncEnabled() const { return m_syncEnabled; }
    bool isSyncSettingBusy() const { return m_syncSettingBusy; }
    bool isSyncSettingLoaded() const { return m_syncSettingLoaded; }
    bool isImportBusy() const { return m_importBusy; }
    bool isCheckingUpdate() const { return m_checkingUpdate; }
    bool isSigningOut() const { return m_signingOut; }
    bool isVaultBusy() const { return m_vaultBusy; }

    // For tests and the screenshot tool.
    SettingsRow* accountRow() const { return m_accountRow; }
    SettingsRow* passwordRow() const { return m_passwordRow; }
    SettingsRow* importRow() const { return m_importRow; }
    SettingsRow* exportRow() const { return m_exportRow; }
    SettingsRow* syncRow() const { return m_syncRow; }
    SettingsRow* updateRow() const { return m_updateRow; }
    SettingsRow* vaultRow() const { return m_vaultRow; }
    SettingsRow* vaultPasswordRow() const { return m_vaultPasswordRow; }
    SettingsRow* rememberRow() const { return m_rememberRow; }
    SettingsRow* autoLockRow() const { return m_autoLockRow; }
    SettingsRow* lockNowRow() const { return m_lockNowRow; }
    // Holds the sync status card; shown only while cloud sync is on.
    QWidget* syncCardArea() const { return m_syncCardArea; }
    NoticeBanner* migrationNotice() const { return m_notice; }
    QPushButton* signOutButton() const { return m_signOut; }
    QLabel* footer() const { return m_footer; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildSection(const QString& heading, const QString& text, QWidget* parent);
    void updateView();
    void updateVaultRows();
    QCoro::Task<> enableCloudSync();
    QCoro::Task<> reloadQuietly();
    QCoro::Task<> openChangePassword();
    // Loads the accounts, turns them into code pages with `pagesOf` and shows them on their own page, with
    // the accounts `target` leaves out named under the description.
    QCoro::Task<> runQrExport(QString title, QString description, ExportTarget target,
                              std::function<QList<QrPageItem>(const QList<Account>&)> pagesOf);
    QCoro::Task<> runImageImport();
    void setImportBusy(bool busy);
    ImportFlowContext importFlowContext();

    Services m_services;
    std::optional<QString> m_signedInEmail;
    bool m_syncEnabled = true;
    bool m_syncSettingBusy = false;
    bool m_syncSettingLoaded = false;
    bool m_importBusy = false;
    bool m_checkingUpdate = false;
    bool m_signingOut = false;
    bool m_started = false;
    bool m_vaultBusy = false;
    MigrationBatchCollector m_migrationBatches; // for codes read from images while no camera is wired

    SettingsRow* m_accountRow = nullptr;
    SettingsRow* m_passwordRow = nullptr;
    SettingsRow* m_importRow = nullptr;
    SettingsRow* m_exportRow = nullptr;
    SettingsRow* m_syncRow = nullptr;
    SettingsRow* m_updateRow = nullptr;
    SettingsRow* m_vaultRow = nullptr;
    SettingsRow* m_vaultPasswordRow = nullptr;
    SettingsRow* m_rememberRow = nullptr;
    SettingsRow* m_autoLockRow = nullptr;
    SettingsRow* m_lockNowRow = nullptr;
    QWidget* m_syncCardArea = nullptr;
    NoticeBanner* m_notice = nullptr;
    QPushButton* m_signOut = nullptr;
    QLabel* m_footer = nullptr;
};

} // namespace quillo
