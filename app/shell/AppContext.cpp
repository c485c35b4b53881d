/*
 * Builds the application's long-lived objects and binds them into the callbacks that AppRoot runs
 * on. The constructor wires store, repository, vault protection, device reporter and sync engine
 * together but starts nothing; AppRoot starts the engine through rootServices() once the store is
 * claimed and open. The callbacks hold copies of the API client, update checker and reporter, but
 * plain pointers to the repository, store and engine, so the context has to outlive whoever calls
 * them.
 */
#include "app/shell/AppContext.h"

#include "app/common/Detached.h"
#include "app/common/FreedMemory.h"
#include "app/platform/CameraScanner.h"
#include "app/platform/FileDialogs.h"
#include "app/platform/PluginKeys.h"
#include "app/platform/UrlLauncher.h"
#include "app/screens/AccountScreens.h"
#include "app/screens/ScanScreen.h"
#include "app/screens/SyncStatusCard.h"
#include "embedding/BinaryMessenger.h"
#include "embedding/PluginRegistry.h"

#include <QGuiApplication>

namespace quillo {

namespace {

// Stands in when the host registered no device-information plug-in: the report then says little.
class UnknownDevice : public DeviceInfo
{
public:
    DeviceFacts deviceFacts() override { return {}; }
    qint64 timezoneOffsetMinutes() override { return 0; }
};

// As a coroutine, it keeps a thrown QuilloError in the task, so the failure reaches whoever awaits
// it rather than escaping from the call itself.
QCoro::Task<> openDownloadAddress(std::shared_ptr<UrlLauncher> launcher, QString address)
{
    if (!launcher) {
        validatedDownloadUrl(address); // an address that is not https is refused as such first
        throw QuilloError(QStringLiteral("无法打开下载地址。"));
    }
    openDownloadUrl(*launcher, address);
    co_return;
}

// The checker comes by value and lives in this coroutine's frame. The member coroutine it awaits
// therefore has a valid object until it finishes, even if the callback that started it is
// destroyed meanwhile.
QCoro::Task<std::optional<UpdateInfo>> mandatoryCheck(UpdateChecker checker, QString version)
{
    co_return co_await checker.runMandatoryUpdateCheck(std::move(version));
}

// Holds its own checker in the same way, but lets failures through, since the manual check shows
// them to the user.
QCoro::Task<UpdateInfo> checkNow(UpdateChecker checker, QString version)
{
    co_return co_await checker.checkForUpdate(std::move(version));
}

std::function<QCoro::Task<bool>(QWidget*)> openScanScreenWith(std::shared_ptr<CameraScanner> camera,
                                                              VaultRepository* repository, Clock clock)
{
    // Without a camera plug-in the result is an empty function, which a caller can test before
    // offering to scan.
    if (!camera) return {};
    // The captured shared pointer keeps the scanner alive for as long as the function object
    // exists.
    return [camera, repository, clock](QWidget* from) {
        return openScanScreen(from, *repository, *camera, clock);
    };
}

} // namespace

// The initialisers run in the order in which the header declares the members, not in the order
// written here. m_settings has to stay declared first: the argument has been moved into it, and
// the store, repository, client and checker are built from the member.
AppContext::AppContext(Settings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_store(std::make_unique<LocalStore>(m_settings.storeDirectory, &VaultRepository::migrateVaults)),
      m_repository(std::make_unique<VaultRepository>(*m_store, m_settings.clock)),
      m_api(m_settings.serviceBaseUrl, m_settings.timeouts),
      m_updateChecker(UpdateCheckerOptions{m_settings.serviceBaseUrl, m_settings.updateCheckTimeout})
{
    // Until the store is claimed for this process, nothing here may write it (the sync engine and the
    // device report read it early).
    if (m_settings.claimStore) m_store->setWritable(false);
    if (m_settings.kdfCost) m_store->setKdfCost(*m_settings.kdfCost);
    m_vault = std::make_unique<VaultProtection>(*m_store, m_settings.keyStore);
    if (!m_settings.messenger) {
        m_ownMessenger = std::make_unique<BinaryMessenger>();
        // From here on the messenger pointer is set, whether it is the host's or our own; the
        // device reporter below dereferences it without a test, and rootServices() passes it on.
        m_settings.messenger = m_ownMessenger.get();
    }
    if (m_settings.plugins) m_deviceInfo = m_settings.plugins->plugin<DeviceInfo>(PluginKeys::deviceInfo());
    // Covers both a missing registry and a registry without this plug-in, so that the reporter can
    // be given a reference.
    if (!m_deviceInfo) m_deviceInfo = std::make_shared<UnknownDevice>();
    PackageInformation package;
    package.version = m_settings.version;
    package.buildNumber = m_settings.buildNumber;
    m_deviceReporter =
        std::make_unique<DeviceReporter>(*m_repository, *m_deviceInfo, package, *m_settings.messenger,
                                         DeviceReporterOptions{m_settings.serviceBaseUrl});
    // Made last and declared last, so it is destroyed first, while the repository and the
    // application state it refers to still exist.
    m_syncEngine = std::make_unique<SyncEngine>(*m_repository, m_applicationState,
                                                SyncEngineOptions{m_settings.serviceBaseUrl});

    // "In front of the user" is the application being active.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Only the active state counts as being in front: inactive, hidden and suspended all
        // report false. A process with a plain QCoreApplication skips this connection, as the cast
        // gives null.
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            m_applicationState.report(state == Qt::ApplicationActive);
        });
    }
}

// Runs before any member is destroyed, so the engine stops while its repository is intact. A
// started AppRoot has already called stop() from its own destructor when it deletes this context
// as its child, so stop() has to bear a second call.
AppContext::~AppContext() { m_syncEngine->stop(); }

AppRoot::Services AppContext::rootServices()
{
    PluginRegistry* plugins = m_settings.plugins;
    // A missing registry or plug-in leaves a null pointer here; openDownloadAddress turns that
    // into an error when the user tries to open the address.
    std::shared_ptr<UrlLauncher> launcher =
        plugins ? plugins->plugin<UrlLauncher>(PluginKeys::urlLauncher()) : nullptr;
    std::shared_ptr<FileDialogs> fileDialogs =
        plugins ? plugins->plugin<FileDialogs>(PluginKeys::fileDialogs()) : nullptr;
    std::shared_ptr<CameraScanner> camera =
        plugins ? plugins->plugin<CameraScanner>(PluginKeys::cameraScanner()) : nullptr;
    SyncEngine* engine = m_syncEngine.get();
    VaultRepository* repository = m_repository.get();
    const ApiClient api = m_api;
    const UpdateChecker checker = m_updateChecker;
    const DeviceReporter reporter = *m_deviceReporter;
    AccountServices accounts;
    accounts.client = api;
    accounts.completeSignIn = [repository, reporter](AuthSession session) {
        return completeSignIn(*repository, reporter, std::move(session));
    };
    accounts.repository = repository;
    accounts.clock = m_settings.clock;
    accounts.applicationState = &m_applicationState;
    // Designated initialisers have to follow the order in which Services declares its fields, so a
    // new entry goes at the matching place.
    return AppRoot::Services{
        .repository = *m_repository,
        .version = m_settings.version,
        .startSyncEngine = [engine] { engine->start(); },
        .stopSyncEngine = [engine] { engine->stop(); },
        .requestSync = [engine](bool force) { startDetached(engine->requestSync(force), "sync"); },
        .checkForUpdate = [checker](QString version) { return mandatoryCheck(checker, std::move(version)); },
        .restoreSignIn = [repository, api, reporter] { return restoreSignIn(*repository, api, reporter); },
        .openDownloadUrl = [launcher](QString address) { return openDownloadAddress(launcher, std::move(address)); },
        .refreshSyncStatus = [engine] { return engine->refreshStatus(); },
        .watchSyncLosses =
            [engine](QObject* receiver, std::function<void(QString)> show) {
                // The first sync of a start often ends before the home screen exists.
                if (engine->lastLossesMessage()) show(*engine->lastLossesMessage());
                // The receiver bounds the connection: locking the vault deletes the home screen,
                // and the connection goes with it, so `show` is not called for a screen that is
                // gone. The next home screen registers anew. `show` is moved only here, after its
                // possible use above.
                QObject::connect(engine, &SyncEngine::lossesKept, receiver, std::move(show));
            },
        .syncNow = [engine] { return engine->requestSync(true); },
        .checkForUpdateNow = [checker](QString version) { return checkNow(checker, std::move(version)); },
        .openScanScreen = openScanScreenWith(camera, repository, m_settings.clock),
        .openLogin = [accounts](QWidget* from) { return openLoginScreen(from, accounts); },
        .openChangePassword = [accounts](QWidget* from) { return openChangePasswordScreen(from, accounts); },
        .makeSyncCard = [engine](QWidget* parent, std::function<void()> signInAction) -> QWidget* {
            return new SyncStatusCard(*engine, std::move(signInAction), parent);
        },
        .dataFile = m_store->filePath().value_or(QString()),
        .fileDialogs = fileDialogs.get(),
        .messenger = m_settings.messenger,
        .clock = m_settings.clock,
        .claimStore = !m_settings.claimStore ? std::function<std::optional<QString>()>()
                                             : [claim = m_settings.claimStore, store = m_store.get()] {
                                                   std::optional<QString> refused = claim();
                                                   // No reason means the claim succeeded, and this
                                                   // lifts the write block set in the constructor; a
                                                   // refusal keeps it. AppRoot calls this first in each
                                                   // start-up attempt, so a retry can still make the
                                                   // store writable.
                                                   store->setWritable(!refused);
                                                   return refused;
                                               },
        .releaseStartupMemory = &releaseFreedMemory,
        .vault = m_vault.get(),
        .watchSessionLock = m_settings.watchSessionLock,
    };
}

} // namespace quillo
