#include "app/common/LoadableModule.h"
#include "app/platform/KeyStore.h"

namespace quillo {

namespace {

using CreateKeyStore = KeyStore* (*)(long long timeoutMilliseconds);

} // namespace

std::unique_ptr<KeyStore> loadSecretServiceKeyStore(std::chrono::milliseconds timeout, QString* error)
{
    // Looked for once; a module that failed to load is not tried again in this process.
    static QString loadError;
    static const auto create = reinterpret_cast<CreateKeyStore>(
        loadModuleEntry(QUILLO_KEYRING_MODULE_FROM_BINDIR, QUILLO_KEYRING_MODULE_BUILT,
                        "quillo_create_secret_service_key_store", &loadError));
    if (!create) {
        if (error) *error = loadError;
        return nullptr;
    }
    return std::unique_ptr<KeyStore>(create(static_cast<long long>(timeout.count())));
}

} // namespace quillo
