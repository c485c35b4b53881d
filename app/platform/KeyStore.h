#pragma once

#include "app/common/Crypto.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

namespace quillo {

// The desktop's keyring as the vault uses it: one secret per store file (`key`, the store's resolved path),
// kept under the application id so that a user finds it in Seahorse or KWallet by its label.
//
// Every call finishes within the store's time-out (kKeyStoreTimeout unless given otherwise) and never
// blocks the calling thread: the keyring's D-Bus traffic runs on a worker thread of its own, and a keyring
// that is missing, locked, slow or never answers ends as `unavailable` with one line saying why. The
// calling thread needs an event loop (the app's, quillo-cli-full's QCoro::waitFor).
class KeyStore
{
public:
    enum class Status {
        ok,          // get: `secret` holds it; put, remove: done
        notFound,    // get, remove: nothing stored under this key
        unavailable, // no keyring, locked, refused, or no answer in time: see `reason`
    };
    struct Result
    {
        Status status = Status::unavailable;
        crypto::SecretBytes secret;
        QString reason; // never holds the secret
    };

    virtual ~KeyStore() = default;

    virtual QCoro::Task<Result> get(QString key) = 0;
    virtual QCoro::Task<Result> put(QString key, QString label, crypto::SecretBytes secret) = 0;
    virtual QCoro::Task<Result> remove(QString key) = 0;
};

inline constexpr std::chrono::milliseconds kKeyStoreTimeout{4000};

// What a user sees in the keyring's manager beside the store's path.
inline QString vaultKeyLabel() { return QStringLiteral("Quillo 保险库密钥"); }

// The Secret Service implementation (plugins/), loaded as a module on first use so that no D-Bus or
// keyring library is mapped before a sealed store asks for it. Null, with `error` set, when the module
// cannot be loaded.
std::unique_ptr<KeyStore> loadSecretServiceKeyStore(std::chrono::milliseconds timeout = kKeyStoreTimeout,
                                                    QString* error = nullptr);

} // namespace quillo
