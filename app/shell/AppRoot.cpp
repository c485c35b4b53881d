#include "app/shell/AppRoot.h"

#include "app/common/AwaitAnswer.h"
#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/common/StartupTrace.h"
#include "app/screens/HomeScreen.h"
#include "app/screens/SettingsScreen.h"
#include "app/screens/UnlockScreen.h"
#include "app/screens/VaultProtection.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/LockPolicy.h"
#include "app/shell/ModalOverlay.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/StartupErrorScreen.h"
#include "app/shell/Theme.h"
#include "app/shell/UpdateGateScreen.h"
#include "app/vault/VaultRepository.h"

#include <QDir>
#include <QLoggingCategory>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcStartup, "quillo.startup")

// Coroutines behind std::function callbacks: the root is passed by value so nothing dangles while they
// wait, whoever holds the callback.
QCoro::Task<> recheckUpdate(QPointer<AppRoot> root)
{
    if (root) co_await root->runMandatoryUpdateCheck();
}

QCoro::Task<> signOutOf(QPointer<AppRoot> root)
{
    if (root) co_await root->handleSignOut();
}

QCoro::Task<> openSettingsOf(QPointer<AppRoot> root, QCoro::Task<> (AppRoot::*open)())
{
    if (root) co_await (root.data()->*open)();
}

QCoro::Task<> saveAutoLockOf(QPointer<AppRoot> root, int minutes)
{
    if (root) co_await root->saveAutoLock(minutes);
}

QWidget* makeLoadingPage(QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setProperty("page", true);
    page->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(new BusyIndicator(40, page), 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

} // namespace

AppRoot::AppRoot(Services services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_layout(new QStackedLayout(this)),
      m_loadingPage(makeLoadingPage(this))
{
    setObjectName(QStringLiteral("quilloRoot"));
    setAttribute(Qt::WA_StyledBackground, true);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_loadingPage);
    m_layout->setCurrentWidget(m_loadingPage);

    m_lockPolicy = new LockPolicy({m_services.clock, m_services.idleCheckInterval}, this);
    connect(m_lockPolicy, &LockPolicy::lockRequested, this, [this](LockPolicy::Reason reason) {
        qCInfo(lcStartup) << "Locking the vault:" << reason;
        lockVault();
    });
    // The window's own shortcut, whatever page or popup is in front.
    auto* lockKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    lockKey->setContext(Qt::WindowShortcut);
    connect(lockKey, &QShortcut::activated, this, &AppRoot::lockVault);
    if (m_services.vault) {
        connect(m_services.vault, &VaultProtection::protectionChanged, this, [this] {
            updateLockState();
            startDetached(loadAutoLock(), "load automatic lock");
        });
        // Any input anywhere in the application counts as the user being there.
        QCoreApplication::instance()->installEventFilter(this);
    }
}

AppRoot::~AppRoot()
{
    if (m_started && m_services.stopSyncEngine) m_services.stopSyncEngine();
}

QString AppRoot::startupErrorMessage(const QString& dataFile)
{
    QString text = QStringLiteral("无法读取或保存本机数据。请检查数据文件所在的文件夹是否存在、"
                                  "当前用户能否读写它和其中的文件、磁盘是否还有可用空间，然后重试。");
    if (!dataFile.isEmpty()) text += u"\n\n数据文件：" + QDir::toNativeSeparators(dataFile);
    return text;
}

QWidget* AppRoot::currentWidget() const { return m_layout->currentWidget(); }

void AppRoot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    // The window and its busy indicator reach the screen before any work: reading the store, the sync
    // engine and the update check start from the event loop once the indicator has been painted.
    m_loadingPage->installEventFilter(this);
    QTimer::singleShot(m_services.startWithoutPaint, this, &AppRoot::beginStartUp);
}

bool AppRoot::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        m_lockPolicy->noteActivity();
        break;
    default:
        break;
    }
    if (watched == m_loadingPage && event->type() == QEvent::Paint && !m_started) {
        m_loadingPage->removeEventFilter(this);
        traceStartup("window-painted");
        // After this paint has been delivered and flushed, not inside it.
        QTimer::singleShot(0, this, &AppRoot::beginStartUp);
    }
    return QWidget::eventFilter(watched, event);
}

void AppRoot::beginStartUp()
{
    if (m_started) return;
    m_started = true;
    m_loadingPage->removeEventFilter(this);
    // Every page from here on lays out text; the busy indicator before it drew none.
    registerUiFonts();
    startDetached(startUp(), "start-up");
}

QCoro::Task<> AppRoot::startUp()
{
    const QPointer<AppRoot> self(this);
    bool failed = false;
    QString detail;
    try {
        if (m_services.claimStore) {
            if (const std::optional<QString> refused = m_services.claimStore()) throw StateError(*refused);
        }
        // A sealed store opens before anything below reads it (a damaged one fails here, with its reason).
        co_await openVault();
        if (!self) co_return;
        // The engine's first run reads and records into the store: only once this process holds it.
        if (m_services.startSyncEngine) m_services.startSyncEngine();
        co_await runMandatoryUpdateCheck();
        if (!self) co_return;
        // Loads the store (and migrates older layouts) with its first read; a service that cannot confirm
        // the stored token leaves the user signed in with the stored e-mail.
        const RestoredSignIn restored = co_await m_services.restoreSignIn();
        if (!self) co_return;
        m_signedIn = restored.signedIn;
        m_userEmail = restored.userEmail;
        m_loading = false;
    } catch (...) {
        failed = true;
        detail = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (failed) {
        m_loading = false;
        m_startupError = startupErrorMessage(m_services.dataFile);
        m_startupDetail = detail;
        qCWarning(lcStartup).noquote() << QStringLiteral("Start-up failed: ") + detail;
    }
    refresh();
    if (!failed) {
        updateLockState();
        co_await loadAutoLock();
    }
}

QCoro::Task<> AppRoot::openVault()
{
    VaultProtection* vault = m_services.vault;
    if (!vault) co_return;
    // Reads the file's header only: a plain store is loaded later, in its usual place (after the update
    // check).
    if (!vault->isLocked()) co_return;
    const QPointer<AppRoot> self(this);
    const VaultProtection::KeyringAttempt attempt = co_await vault->unlockFromKeyring();
    if (!self || attempt.unlocked) co_return;
    showUnlockPage(attempt.reason);
    // The page answers once the password opened the store (afterUnlock has run by then).
    const std::optional<QString> note = co_await awaitAnswer(m_unlockPage, &UnlockScreen::unlocked);
    if (!self) co_return;
    if (!note) throw StateError(QStringLiteral("保险库没有解锁。"));
}

void AppRoot::showUnlockPage(const QString& reason)
{
    if (!m_unlockPage) {
        m_unlockPage = new UnlockScreen(*m_services.vault, this);
        m_layout->addWidget(m_unlockPage);
        connect(m_unlockPage, &UnlockScreen::unlocked, this, &AppRoot::afterUnlock);
    }
    m_locked = true;
    m_unlockPage->setReason(reason);
    refresh();
    m_unlockPage->reset();
}

void AppRoot::afterUnlock(const QString& note)
{
    m_locked = false;
    m_unlockNote = note;
    if (m_loading || m_startupError) {
        // Start-up goes on where it waited (openVault).
        refresh();
        return;
    }
    // Unlocked after a lock: what the lock stopped starts again.
    if (m_services.startSyncEngine) m_services.startSyncEngine();
    refresh();
    updateLockState();
    startDetached(loadAutoLock(), "load automatic lock");
}

void AppRoot::lockVault()
{
    VaultProtection* vault = m_services.vault;
    if (!vault || m_locked || m_loading || m_startupError) return;
    bool sealed = true;
    try {
        sealed = vault->isProtected();
    } catch (...) {
        // A file that cannot be read now is locked all the same.
    }
    if (!sealed) return;
    m_lockPolicy->setArmed(false);
    if (m_services.stopSyncEngine) m_services.stopSyncEngine();
    // Popups over the window may show accounts or codes, and every page above the root holds accounts: all
    // of them go, and with the home screen its clipboard, which clears the code it copied.
    if (QWidget* top = window()) {
        for (ModalOverlay* overlay : top->findChildren<ModalOverlay*>())
            overlay->done(ModalOverlay::dismissed);
    }
    if (m_homeStack) {
        m_layout->removeWidget(m_homeStack);
        m_homeStack->hide();
        m_homeStack->deleteLater();
        m_homeStack = nullptr;
        m_home = nullptr;
    }
    vault->lock();
    showUnlockPage(QString());
}

void AppRoot::updateLockState()
{
    bool open = false;
    try {
        open = m_services.vault && m_services.vault->isProtected() && !m_services.vault->isLocked();
    } catch (...) {
        open = false;
    }
    const bool armed = open && !m_locked && !m_loading && !m_startupError;
    if (armed != m_lockPolicy->isArmed()) m_lockPolicy->setArmed(armed);
    if (auto* home = qobject_cast<HomeScreen*>(m_home)) home->setLockAvailable(open);
    if (open && !m_sessionWatched && m_services.watchSessionLock) {
        m_sessionWatched = true;
        m_services.watchSessionLock(m_lockPolicy, [policy = m_lockPolicy] { policy->noteSessionLocked(); });
    }
}

QCoro::Task<> AppRoot::loadAutoLock()
{
    if (!m_services.vault || !m_lockPolicy->isArmed()) co_return;
    const QPointer<AppRoot> self(this);
    std::optional<QString> stored;
    try {
        stored = co_await m_services.repository.readString(QString::fromLatin1(StoreKeys::autoLockMinutes));
    } catch (...) {
        // Locked again meanwhile, or unreadable: the default stays.
    }
    if (!self) co_return;
    const int minutes = LockPolicy::idleMinutesFromText(stored);
    if (minutes != m_lockPolicy->idleMinutes()) m_lockPolicy->setIdleMinutes(minutes);
}

QCoro::Task<> AppRoot::saveAutoLock(int minutes)
{
    const QPointer<AppRoot> self(this);
    co_await m_services.repository.writeString(QString::fromLatin1(StoreKeys::autoLockMinutes),
                                               QString::number(minutes));
    if (self) m_lockPolicy->setIdleMinutes(minutes);
}

QCoro::Task<> AppRoot::runMandatoryUpdateCheck()
{
    const QPointer<AppRoot> self(this);
    std::optional<UpdateInfo> answer;
    try {
        answer = co_await m_services.checkForUpdate(m_services.version);
    } catch (...) {
        // The check logs its own failures; anything else that slips out must not stop start-up either.
        qCWarning(lcStartup).noquote()
            << QStringLiteral("Mandatory update check failed: ") + displayTextOf(std::current_exception());
    }
    if (!self || !answer) co_return;
    if (answer->forceUpdate) {
        m_forcedUpdate = answer;
    } else {
        m_forcedUpdate.reset();
    }
    // The gate shows one answer; a new answer gets a new gate (the old one may be mid-click).
    if (m_gate) {
        m_layout->removeWidget(m_gate);
        m_gate->hide();
        m_gate->deleteLater();
        m_gate = nullptr;
    }
    refresh();
}

void AppRoot::handleSignedIn(QString email)
{
    m_signedIn = true;
    m_userEmail = email;
    if (auto* home = qobject_cast<HomeScreen*>(m_home)) home->setUserEmail(m_userEmail);
    if (m_services.requestSync) m_services.requestSync(true);
}

QCoro::Task<> AppRoot::handleSignOut()
{
    const QPointer<AppRoot> self(this);
    co_await m_services.repository.clearSession();
    if (!self) co_return;
    m_signedIn = false;
    m_userEmail.reset();
    if (auto* home = qobject_cast<HomeScreen*>(m_home)) home->setUserEmail(m_userEmail);
}

void AppRoot::retry()
{
    m_startupError.reset();
    m_startupDetail.clear();
    m_loading = true;
    refresh();
    startDetached(startUp(), "start-up");
}

void AppRoot::refresh()
{
    Screen next = Screen::Home;
    if (m_startupError) {
        next = Screen::StartupError;
    } else if (m_locked) {
        next = Screen::Locked;
    } else if (m_loading) {
        next = Screen::Loading;
    } else if (m_forcedUpdate) {
        next = Screen::UpdateGate;
    }

    switch (next) {
    case Screen::Loading:
        m_layout->setCurrentWidget(m_loadingPage);
        break;
    case Screen::Locked:
        m_layout->setCurrentWidget(m_unlockPage);
        break;
    case Screen::StartupError:
        if (!m_errorPage) {
            // Made only when needed: its texts would otherwise load the fonts before the window is up.
            m_errorPage = new StartupErrorScreen(this);
            m_layout->addWidget(m_errorPage);
            connect(m_errorPage, &StartupErrorScreen::retryRequested, this, &AppRoot::retry);
        }
        m_errorPage->setMessage(*m_startupError);
        m_errorPage->setDetail(m_startupDetail);
        m_layout->setCurrentWidget(m_errorPage);
        m_errorPage->retryButton()->setFocus(Qt::OtherFocusReason);
        break;
    case Screen::Home:
        if (!m_homeStack) {
            m_homeStack = new NavigationStack(this);
            m_home = buildHome();
            m_homeStack->push(m_home);
            m_layout->addWidget(m_homeStack);
            // A while after the home screen first appears (its accounts loaded and drawn, the start-up
            // requests back), what start-up freed is handed back.
            if (m_services.releaseStartupMemory)
                QTimer::singleShot(m_services.releaseStartupMemoryAfter, this,
                                   [release = m_services.releaseStartupMemory] { release(); });
        }
        m_layout->setCurrentWidget(m_homeStack);
        if (!m_unlockNote.isEmpty()) {
            if (auto* home = qobject_cast<HomeScreen*>(m_home)) home->showNotice(m_unlockNote);
            m_unlockNote.clear();
        }
        break;
    case Screen::UpdateGate:
        if (!m_gate) {
            const QPointer<AppRoot> self(this);
            m_gate = new UpdateGateScreen(
                *m_forcedUpdate, m_services.version, [self] { return recheckUpdate(self); },
                m_services.openDownloadUrl, this);
            m_layout->addWidget(m_gate);
        }
        m_layout->setCurrentWidget(m_gate);
        break;
    }
    if (next != m_screen) {
        m_screen = next;
        Q_EMIT screenChanged(next);
    }
}

QWidget* AppRoot::buildHome()
{
    const QPointer<AppRoot> self(this);
    HomeScreen::Services services{
        .repository = m_services.repository,
        .requestSync =
            [self] {
                if (self && self->m_services.requestSync) self->m_services.requestSync(false);
            },
        .fileDialogs = m_services.fileDialogs,
        .messenger = m_services.messenger,
        .clock = m_services.clock,
        .openSettings = [self] { return openSettingsOf(self, &AppRoot::openSettings); },
        .version = m_services.version,
        .userEmail = m_signedIn ? m_userEmail : std::nullopt,
        .signOut = [self] { return signOutOf(self); },
        .signedIn =
            [self](QString email) {
                if (self) self->handleSignedIn(std::move(email));
            },
        .lockNow = !m_services.vault ? std::function<void()>() : [self] {
            if (self) self->lockVault();
        },
    };
    auto* home = new HomeScreen(std::move(services));
    if (m_services.watchSyncLosses)
        m_services.watchSyncLosses(home, [home](QString message) { home->showNotice(message); });
    return home;
}

QCoro::Task<> AppRoot::openSettings()
{
    if (!m_homeStack) co_return;
    const QPointer<AppRoot> self(this);
    SettingsScreen::Services services{
        .repository = m_services.repository,
        .fileDialogs = m_services.fileDialogs,
        .messenger = m_services.messenger,
        .clock = m_services.clock,
        .version = m_services.version,
        .email = m_signedIn ? m_userEmail : std::nullopt,
        .signOut = [self] { return signOutOf(self); },
        .signedIn =
            [self](QString email) {
                if (self) self->handleSignedIn(std::move(email));
            },
        .refreshSyncStatus = m_services.refreshSyncStatus,
        .syncNow = m_services.syncNow,
        .checkForUpdate = m_services.checkForUpdateNow,
        .openDownloadUrl = m_services.openDownloadUrl,
        .signIn = m_services.openLogin,
        .changePassword = m_services.openChangePassword,
        .makeSyncCard = m_services.makeSyncCard,
        .scanCodes = m_services.openScanScreen,
        .vault = m_services.vault,
        .lockNow =
            [self] {
                if (self) self->lockVault();
            },
        .autoLockMinutes = [self] { return self ? self->m_lockPolicy->idleMinutes() : 0; },
        .setAutoLockMinutes = [self](int minutes) { return saveAutoLockOf(self, minutes); },
    };
    auto* page = new SettingsScreen(std::move(services));
    co_await m_homeStack->pushAndWait(page);
}

} // namespace quillo
