#include "app/shell/AppEntry.h"

#include "app/common/Errors.h"
#include "app/platform/KeyStore.h"
#include "app/platform/PackageInfo.h"
#include "app/platform/PluginKeys.h"
#include "app/shell/AppContext.h"
#include "app/shell/AppRoot.h"
#include "app/shell/QtTranslations.h"
#include "app/shell/SessionLockWatcher.h"
#include "app/shell/Theme.h"
#include "app/vault/LocalStore.h"
#include "app/vault/StoreLock.h"
#include "embedding/PluginRegistry.h"

#include <QApplication>
#include <QLocale>
#include <QVBoxLayout>

namespace quillo {

namespace {

// Read once per process; later reads give the same answer.
const PackageInformation& packageInformation(PluginRegistry& registry)
{
    static const PackageInformation info = [&registry] {
        const auto plugin = registry.plugin<PackageInfo>(PluginKeys::packageInfo());
        return plugin ? plugin->packageInformation() : PackageInformation{};
    }();
    return info;
}

} // namespace

HostStore openHostStore()
{
    HostStore store;
    store.file = LocalStore::defaultFilePath();
    if (!store.file) {
        store.tryClaim = [](std::optional<QString>&) { return false; };
        store.isClaimed = [] { return false; };
        return store;
    }
    auto lock = std::make_shared<StoreLock>(*store.file);
    store.tryClaim = [lock](std::optional<QString>& failure) {
        try {
            return lock->tryLock();
        } catch (const QuilloError& e) {
            failure = e.message();
            return false;
        }
    };
    store.isClaimed = [lock] { return lock->isLocked(); };
    return store;
}

void startApplication(BinaryMessenger& messenger, PluginRegistry& registry, QWidget& view,
                      std::function<std::optional<QString>()> claimStore)
{
    const PackageInformation& package = packageInformation(registry);
    // The interface is Simplified Chinese only, whatever the system's language.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Nothing loads fonts before the window is mapped: AppRoot registers them when its start begins.
        applyTheme(*app, UiFontLoading::Deferred);
        installQtTranslations(*app);
    }

    AppContext::Settings settings;
    settings.version = package.version;
    settings.buildNumber = package.buildNumber;
    settings.messenger = &messenger;
    settings.plugins = &registry;
    settings.claimStore = std::move(claimStore);
    // The keyring's module is loaded only when a sealed store first asks for it.
    settings.keyStore = [](QString* error) { return loadSecretServiceKeyStore(kKeyStoreTimeout, error); };
    settings.watchSessionLock = &SessionLockWatcher::watchDesktop;
    auto* context = new AppContext(std::move(settings));
    auto* root = new AppRoot(context->rootServices(), &view);
    // The root's screens hold the context's repository: the context goes last, after them.
    context->setParent(root);
    auto* layout = view.layout() ? view.layout() : new QVBoxLayout(&view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
}

} // namespace quillo
