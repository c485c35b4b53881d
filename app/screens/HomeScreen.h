#pragma once

#include "app/common/Clock.h"
#include "app/transfer/MigrationBatchCollector.h"
#include "app/vault/Account.h"

#include <QCoroTask>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quillo {

class AccountListModel;
class AccountListView;
class BinaryMessenger;
class BusyIndicator;
class FileDialogs;
class InputRow;
class NoticeBanner;
struct ImportFlowContext;
class SecretClipboard;
class VaultRepository;

// The vault list with live codes, search and the add button, beside a sidebar leading to the settings.
class HomeScreen : public QWidget
{
    Q_OBJECT

public:
    struct Services
    {
        VaultRepository& repository;
        // Asks the sync engine for a synchronisation; returns at once.
        std::function<void()> requestSync;
        // The file-dialog plug-in (the import flows pick their files through it).
        FileDialogs* fileDialogs = nullptr;
        // The host's messenger; "analyzeQrImage" is called on its "tessaro/qr_image_import" channel.
        BinaryMessenger* messenger = nullptr;
        Clock clock = systemClock();
        // Opens the settings page (created with the version, e-mail and handlers below); completes when it
        // closes.
        std::function<QCoro::Task<>()> openSettings;
        QString version;
        std::optional<QString> userEmail;
        std::function<QCoro::Task<>()> signOut;
        std::function<void(QString email)> signedIn;
        // Locks the vault ("立即锁定" in the header, shown while protection is on). Empty: no such button.
        std::function<void()> lockNow = {};
        int redrawIntervalMs = 1000;
        int copiedResetMs = 1200;
    };

    // AppRoot wires the repository, the sync request, the file dialogs, the messenger, version and sign-in
    // state; tests inject fakes and short timer periods. Put the screen on a NavigationStack.
    explicit HomeScreen(Services services, QWidget* parent = nullptr);
    ~HomeScreen() override;

    void setUserEmail(const std::optional<QString>& email) { m_services.userEmail = email; }
    // Shows "立即锁定" in the header (while the vault is protected).
    void setLockAvailable(bool available);

    // Reads the vault again; a failed read keeps what is on screen.
    QCoro::Task<> reloadAccounts();
    // reloadAccounts, then a synchronisation request.
    QCoro::Task<> reloadAndSync();

    // The flows behind the add button.
    QCoro::Task<> runAddAccount();
    QCoro::Task<> runFileImport();
    QCoro::Task<> runQrImageImport();
    QCoro::Task<> runMoreActions(QString accountId);
    // Copies the account's current code; false when it has no code to copy.
    bool copyCode(const QString& accountId);
    // Shows a notice above the list until the user clicks it away.
    void showNotice(const QString& message);
    NoticeBanner* notice() const { return m_notice; }

    bool isLoading() const { return m_loading; }
    bool isImportBusy() const { return m_importBusy; }
    const MigrationBatchCollector& migrationBatches() const { return m_migrationBatches; }

    // For tests and the screenshot tool.
    AccountListView* listView() const { return m_list; }
    AccountListModel* listModel() const { return m_model; }
    InputRow* searchField() const { return m_search; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* codesEntry() const { return m_codesEntry; }
    QPushButton* settingsEntry() const { return m_settingsEntry; }
    QPushButton* lockButton() const { return m_lock; }
    QStackedWidget* listArea() const { return m_listArea; }
    // The list area's current state: "loading", "empty", "noMatch" or "list".
    QString listState() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildSidebar();
    QWidget* buildMain();
    QWidget* buildMessagePage(const QString& icon, const QString& text, const QString& objectName);
    void updateListState();
    void setImportBusy(bool busy);
    QCoro::Task<> runSettings();
    QCoro::Task<> openManualEntry();
    ImportFlowContext importFlowContext();
    std::optional<Account> accountById(const QString& id) const;

    Services m_services;
    AccountListModel* m_model;
    AccountListView* m_list = nullptr;
    InputRow* m_search = nullptr;
    QPushButton* m_add = nullptr;
    BusyIndicator* m_addBusy = nullptr;
    QPushButton* m_codesEntry = nullptr;
    QPushButton* m_settingsEntry = nullptr;
    QPushButton* m_lock = nullptr;
    QStackedWidget* m_listArea = nullptr;
    QWidget* m_loadingPage = nullptr;
    QWidget* m_emptyPage = nullptr;
    QWidget* m_noMatchPage = nullptr;
    NoticeBanner* m_notice = nullptr;
    bool m_started = false;
    bool m_loading = true;
    bool m_importBusy = false;
    MigrationBatchCollector m_migrationBatches;
    SecretClipboard* m_clipboard = nullptr; // made at the first copy
};

} // namespace quillo
