#pragma once

#include "app/common/Clock.h"
#include "app/service/SignIn.h"
#include "app/service/UpdateInfo.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QStackedLayout;

namespace quillo {

class BinaryMessenger;
class FileDialogs;
class NavigationStack;
class LockPolicy;
class StartupErrorScreen;
class UnlockScreen;
class UpdateGateScreen;
class VaultProtection;
class VaultRepository;

// The root of the window: runs the start-up sequence, owns the signed-in and forced-update state and
// decides what fills the window (busy indicator, start-up error, update gate or the home screen).
class AppRoot : public QWidget
{
    Q_OBJECT

public:
    // What the root calls; AppContext wires the real service objects, tests may wire their own.
    struct Services
    {
        VaultRepository& repository;
        QString version;
        // Starts the sync engine, once the store is claimed; only the first call acts. Stopped again when the
        // root goes away.
        std::function<void()> startSyncEngine;
        std::function<void()> stopSyncEngine;
        // Asks for a synchronisation; `force` runs one right after a run in progress. Returns at once.
        std::function<void(bool force)> requestSync;
        // The mandatory update check for a version: the answer, or absent when it failed (already logged).
        std::function<QCoro::Task<std::optional<UpdateInfo>>(QString version)> checkForUpdate;
        // Reads the stored token (loading the store), confirms it with the service or falls back to the
        // stored e-mail, and starts the device report; raises only when the store cannot be read.
        std::function<QCoro::Task<RestoredSignIn>()> restoreSignIn;
        // Opens a download address in the browser; raises with the user's message.
        std::function<QCoro::Task<>(QString url)> openDownloadUrl;
        // For the settings page: the sync engine's status refresh, a forced synchronisation awaited until
        // it has finished, and the update check asked for by the user (raises on failure).
        std::function<QCoro::Task<>()> refreshSyncStatus;
        // Calls `show` (for as long as `receiver` lives) with each notice of a sync that took accounts away
        // or changed secrets after keeping a copy of the vault, and at once with the last one before it.
        std::function<void(QObject* receiver, std::function<void(QString message)> show)> watchSyncLosses;
        std::function<QCoro::Task<>()> syncNow;
        std::function<QCoro::Task<UpdateInfo>(QString version)> checkForUpdateNow;
        // Opens the camera scan page over `from`; true when it imported. Empty without a camera plug-in.
        std::function<QCoro::Task<bool>(QWidget* from)> openScanScreen;
        // The account screens and the sync status card for the settings page: the login page over `from`
        // (the e-mail signed in with, or nothing), the password change page, and the card with the action
        // its sign-in button runs. Each may be empty; the entry that uses it then does nothing.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* from)> openLogin;
        std::function<QCoro::Task<>(QWidget* from)> openChangePassword;
        std::function<QWidget*(QWidget* parent, std::function<void()> signInAction)> makeSyncCard;
        // The store file, named in the start-up error so that the user knows what to check.
        QString dataFile;
        FileDialogs* fileDialogs = nullptr;
        BinaryMessenger* messenger = nullptr;
        Clock clock = systemClock();
        // Claims the store for this process (the host's store lock) before anything is read; gives the
        // reason when it cannot (an unwritable data directory), which the start-up error screen shows.
        // Called again by "重试". Empty: nothing to claim.
        std::function<std::optional<QString>()> claimStore;
        // The start-up work begins once the busy indicator has been painted, or after this long when no
        // paint comes (a window shown minimised).
        std::chrono::milliseconds startWithoutPaint{500};
        // Called once, this long after the home screen has first been shown with its accounts, when
        // start-up has quietened down: hands the start-up's freed memory back (releaseFreedMemory).
        // Empty: nothing.
        std::function<void()> releaseStartupMemory;
        std::chrono::milliseconds releaseStartupMemoryAfter{1000};
        // The protection of the store. A sealed store is opened (keyring, else the unlock page) right after
        // the claim, before anything reads it; while it is protected, "立即锁定", Ctrl+L, idleness and the
        // desktop session's lock close it again. Null: the store is never sealed here.
        VaultProtection* vault = nullptr;
        // Calls `locked` (for as long as `receiver` lives) each time the desktop session locks. Empty: not
        // watched. Asked for once, when protection is first seen on.
        std::function<void(QObject* receiver, std::function<void()> locked)> watchSessionLock = {};
        // How often idleness is looked at (the lock comes at most this late).
        std::chrono::milliseconds idleCheckInterval{5000};
    };

    enum class Screen { Loading, StartupError, Home, UpdateGate, Locked };
    Q_ENUM(Screen)

    explicit AppRoot(Services services, QWidget* parent = nullptr);
    ~AppRoot() override;

    // After a sign-in through the account screens: signed in with that e-mail, and a forced sync.
    void handleSignedIn(QString email);
    // Clears the stored session; the vault stays. Completes when the root shows the signed-out state.
    QCoro::Task<> handleSignOut();
    // Asks the service whether this version may still be used; sets or clears the forced update.
    // Never raises: a failure is only logged.
    QCoro::Task<> runMandatoryUpdateCheck();
    // Locks a protected vault now: the store drops its key and document, every screen holding accounts goes
    // (with the clipboard's code), the sync engine stops and the unlock page shows. Nothing for a plain
    // store.
    void lockVault();
    // Keeps the idle limit in the store (0: never) and applies it.
    QCoro::Task<> saveAutoLock(int minutes);

    bool isLoading() const { return m_loading; }
    const std::optional<QString>& startupError() const { return m_startupError; }
    // The reason behind the start-up error (the store's or the lock's own failure text).
    const QString& startupErrorDetail() const { return m_startupDetail; }
    bool isSignedIn() const { return m_signedIn; }
    const std::optional<QString>& userEmail() const { return m_userEmail; }
    const std::optional<UpdateInfo>& forcedUpdate() const { return m_forcedUpdate; }
    Screen currentScreen() const { return m_screen; }
    QWidget* currentWidget() const;
    // The navigation stack whose root page is the home screen (created when home is first shown).
    NavigationStack* homeStack() const { return m_homeStack; }
    UnlockScreen* unlockScreen() const { return m_unlockPage; }
    LockPolicy* lockPolicy() const { return m_lockPolicy; }

    // What the start-up error says: what to check on this computer, and the store file's path.
    static QString startupErrorMessage(const QString& dataFile = {});

Q_SIGNALS:
    // The screen shown changed (tests and the screenshot tool wait for it).
    void screenChanged(quillo::AppRoot::Screen screen);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void beginStartUp();
    QCoro::Task<> startUp();
    void retry();
    void refresh();
    QWidget* buildHome();
    QCoro::Task<> openSettings();
    // Opens a sealed store before start-up reads it: the keyring, else the unlock page until the password.
    QCoro::Task<> openVault();
    void showUnlockPage(const QString& reason);
    void afterUnlock(const QString& note);
    // Arms the idle and session lock while a protected vault is open, and shows the header's lock button.
    void updateLockState();
    QCoro::Task<> loadAutoLock();

    Services m_services;
    bool m_shown = false;
    bool m_started = false;
    bool m_loading = true;
    std::optional<QString> m_startupError;
    QString m_startupDetail;
    bool m_locked = false; // the unlock page is what the window shows
    bool m_sessionWatched = false;
    QString m_unlockNote;
    bool m_signedIn = false;
    std::optional<QString> m_userEmail;
    std::optional<UpdateInfo> m_forcedUpdate;
    Screen m_screen = Screen::Loading;

    QStackedLayout* m_layout;
    QWidget* m_loadingPage;
    StartupErrorScreen* m_errorPage = nullptr;
    NavigationStack* m_homeStack = nullptr;
    QWidget* m_home = nullptr;
    UpdateGateScreen* m_gate = nullptr;
    UnlockScreen* m_unlockPage = nullptr;
    LockPolicy* m_lockPolicy;
};

} // namespace quillo
