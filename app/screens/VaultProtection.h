#pragma once

#include "app/platform/KeyStore.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace quillo {

class LocalStore;

// The app's side of a sealed store: unlocking (the desktop's keyring first, then the password), turning
// protection on and off, a new password, remembering the password in the keyring, and locking. Every slow
// step (the password's Argon2id derivation) runs on a worker thread; every keyring call is asynchronous
// with the key store's own time-out, so the UI thread never waits on either. Passwords are copied into
// guarded memory for the derivation and the copies wiped; the text typed stays in its field only until
// the page clears it.
class VaultProtection : public QObject
{
    Q_OBJECT

public:
    // Makes the keyring the first time it is needed (loading its module then); null when it cannot.
    using KeyStoreFactory = std::function<std::unique_ptr<KeyStore>(QString* error)>;

    VaultProtection(LocalStore& store, KeyStoreFactory keyStore, QObject* parent = nullptr);
    ~VaultProtection() override;

    // Whether the store is sealed now (raises FormatError for a damaged file).
    bool isProtected();
    bool isLocked();
    // Whether the sealed store has a keyring slot ("在此设备上记住密码").
    bool isRemembered();
    // The keyring may open the store only until the first lock of this process.
    bool keyringAllowed() const { return m_keyringAllowed; }

    struct KeyringAttempt
    {
        bool unlocked = false;
        QString reason; // why the keyring did not open it, for the unlock page; empty: no keyring slot
    };
    // Opens the store with the key kept in the keyring, when it has a keyring slot. Never raises for the
    // keyring's failures: they come back as the reason.
    QCoro::Task<KeyringAttempt> unlockFromKeyring();
    // WrongPasswordError when the password does not open the store.
    QCoro::Task<> unlockWithPassword(QString password);

    // Plain to sealed under a new password; the store must be open.
    QCoro::Task<> protect(QString password);
    // Sealed to plain, proved by the password (WrongPasswordError); the keyring's copy is removed too.
    QCoro::Task<> unprotect(QString password);
    // A new master key under a new password. When the password was remembered, the keyring gets a new key
    // for the new master key; when that fails, the store stops being remembered and the returned text says
    // so (empty otherwise).
    QCoro::Task<QString> changePassword(QString password);
    // Adds or removes the keyring slot; raises StateError with the reason when the keyring refuses.
    QCoro::Task<> setRemembered(bool remember);

    // Drops the master key and every decrypted document and account this thread keeps; from now on only the
    // password opens the store.
    void lock();

    // What is wrong with a new password ("" when nothing), and a short plain hint of its strength.
    static QString newPasswordProblem(const QString& password, const QString& repeated);
    static QString strengthHint(const QString& password);
    static constexpr int kMinimumPasswordLength = 8;

Q_SIGNALS:
    // Protection, or whether the password is remembered, changed.
    void protectionChanged();
    // The vault was locked.
    void locked();

private:
    std::shared_ptr<KeyStore> keyStore(QString* error);
    QString keyName() const;

    LocalStore& m_store;
    KeyStoreFactory m_makeKeyStore;
    std::shared_ptr<KeyStore> m_keyStore; // shared with the calls in flight
    QString m_keyStoreError;
    bool m_keyStoreTried = false;
    bool m_keyringAllowed = true;
};

} // namespace quillo
