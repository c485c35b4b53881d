#pragma once

#include "app/common/Clock.h"
#include "app/screens/VaultProtection.h"
#include "app/service/ApiClient.h"
#include "app/service/ApplicationStateSource.h"
#include "app/service/DeviceReporter.h"
#include "app/service/SyncEngine.h"
#include "app/service/UpdateChecker.h"
#include "app/shell/AppRoot.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace quillo {

class BinaryMessenger;
class PluginRegistry;

// The objects that live as long as the application: the one store and repository, the service client,
// the update checker, the device reporter and the one sync engine, which follows whether the application
// is in front. It hands AppRoot the operations it calls. Tests build one over a temporary store directory
// and the fake service's address.
class AppContext : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString version;
        QString buildNumber;
        QString serviceBaseUrl = ApiClient::serviceBaseUrl();
        ApiTimeouts timeouts;
        std::chrono::milliseconds updateCheckTimeout{10'000};
        LocalStore::DirectoryProvider storeDirectory = LocalStore::appDataDirectory();
        Clock clock = systemClock();
        BinaryMessenger* messenger = nullptr;
        PluginRegistry* plugins = nullptr;
        // See AppRoot::Services::claimStore.
        std::function<std::optional<QString>()> claimStore;
        // The desktop's keyring for a sealed store, made when first needed. Empty: no keyring.
        VaultProtection::KeyStoreFactory keyStore;
        // The cost of a new password's derivation and the reference for a stored one (tests: a cheap one).
        // Absent: the store's default.
        std::optional<crypto::KdfCost> kdfCost;
        // See AppRoot::Services::watchSessionLock.
        std::function<void(QObject* receiver, std::function<void()> locked)> watchSessionLock;
    };

    explicit AppContext(Settings settings, QObject* parent = nullptr);
    ~AppContext() override;

    VaultRepository& repository() { return *m_repository; }
    LocalStore& store() { return *m_store; }
    VaultProtection& vault() { return *m_vault; }
    SyncEngine& syncEngine() { return *m_syncEngine; }
    ApplicationStateSource& applicationState() { return m_applicationState; }
    const Settings& settings() const { return m_settings; }

    // What AppRoot calls, bound to this context's objects.
    AppRoot::Services rootServices();

private:
    Settings m_settings;
    std::unique_ptr<BinaryMessenger> m_ownMessenger;
    std::shared_ptr<DeviceInfo> m_deviceInfo;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<VaultRepository> m_repository;
    std::unique_ptr<VaultProtection> m_vault;
    ApiClient m_api;
    UpdateChecker m_updateChecker;
    std::unique_ptr<DeviceReporter> m_deviceReporter;
    ApplicationStateSource m_applicationState;
    std::unique_ptr<SyncEngine> m_syncEngine;
};

} // namespace quillo
