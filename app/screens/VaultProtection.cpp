/*
 * Moves a store between its plain, sealed, locked and remembered states for the UI. Operations
 * that take a password first derive key material on a worker thread and then apply it to m_store
 * on the calling thread; keyring calls are awaited there too. The object can be destroyed during a
 * wait, so operations hold a QPointer to themselves and stop on null before using the store again.
 * One key store, made on first need, serves them all. Changes to the sealing or its slots are
 * announced with protectionChanged(), locking with locked().
 */
#include "app/screens/VaultProtection.h"

#include "app/common/Crypto.h"
#include "app/common/Errors.h"
#include "app/vault/LocalStore.h"
#include "app/vault/SealedEnvelope.h"

#include <QCoroFuture>
#include <QLoggingCategory>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcProtection, "quillo.vault.protection")

// A password in guarded memory; the UTF-8 copy made on the way is wiped.
std::shared_ptr<const crypto::SecretBytes> guardedPassword(const QString& password)
{
    QByteArray utf8 = password.toUtf8();
    auto guarded = std::make_shared<const crypto::SecretBytes>(utf8.constData(), size_t(utf8.size()));
    crypto::wipe(utf8);
    return guarded;
}

// Carries either a result or a failure from the worker. The optional spares T a default
// constructor.
template <typename T> struct WorkerOutcome
{
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs `work` on a worker thread and gives its result (or raises its failure) on the calling thread.
template <typename T> QCoro::Task<T> onWorker(std::function<T()> work)
{
    // The shared pointer lets the result be moved out at the end, so T need not be copyable.
    QFuture<std::shared_ptr<WorkerOutcome<T>>> future = QtConcurrent::run([work = std::move(work)] {
        auto outcome = std::make_shared<WorkerOutcome<T>>();
        try {
            outcome->value.emplace(work());
        } catch (...) {
            // QtConcurrent passes only QException types through unchanged. Carrying the exception
            // by pointer keeps its type, so callers can still catch WrongPasswordError.
            outcome->error = std::current_exception();
        }
        return outcome;
    });
    const std::shared_ptr<WorkerOutcome<T>> outcome = co_await future;
    // Has to be tested first, because the value is empty when the work failed.
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

// The master key the password opens (WrongPasswordError), derived on a worker thread.
QCoro::Task<crypto::SecretBytes> openWithPassword(SealedHeader header, QString password, crypto::KdfCost cost)
{
    // std::function needs a copyable callable. The password is captured through a shared pointer,
    // so copies of the lambda share one guarded buffer, and the header is the worker's own copy.
    std::function<crypto::SecretBytes()> work = [header = std::move(header), pw = guardedPassword(password),
                                                 cost] { return header.openWithPassword(pw->view(), cost); };
    co_return co_await onWorker(std::move(work));
}

QCoro::Task<NewPasswordSlot> newPasswordSlot(QString password, crypto::KdfCost cost)
{
    std::function<NewPasswordSlot()> work = [pw = guardedPassword(password), cost] {
        return preparePasswordSlot(pw->view(), cost);
    };
    co_return co_await onWorker(std::move(work));
}

// Fills in a stock text for an empty reason, so the messages built from it never end at the colon.
QString keyringFailure(const QString& reason)
{
    return reason.isEmpty() ? QStringLiteral("系统密钥环没有回应。") : reason;
}

} // namespace

VaultProtection::VaultProtection(LocalStore& store, KeyStoreFactory keyStore, QObject* parent)
    : QObject(parent), m_store(store), m_makeKeyStore(std::move(keyStore))
{
}

VaultProtection::~VaultProtection() = default;

bool VaultProtection::isProtected() { return m_store.protection() == LocalStore::Protection::sealed; }

bool VaultProtection::isLocked() { return m_store.isLocked(); }

// Tells only that the header has a keyring slot, not that the keyring still holds the key;
// unlockFromKeyring() can still find it missing.
bool VaultProtection::isRemembered()
{
    const std::optional<SealedHeader> header = m_store.sealedHeader();
    return header && header->keyring.has_value();
}

// The factory runs at most once. A failure is kept with its text, so later calls report the same
// error without another try. `error` may be null and is written only when there is no key store.
std::shared_ptr<KeyStore> VaultProtection::keyStore(QString* error)
{
    if (!m_keyStoreTried) {
        m_keyStoreTried = true;
        if (m_makeKeyStore) m_keyStore = m_makeKeyStore(&m_keyStoreError);
        if (!m_keyStore && m_keyStoreError.isEmpty())
            m_keyStoreError = QStringLiteral("这台电脑没有可用的系统密钥环。");
    }
    if (!m_keyStore && error) *error = m_keyStoreError;
    return m_keyStore;
}

// The entry is named after the store's file path, so a store moved elsewhere is looked up under a
// different name.
QString VaultProtection::keyName() const { return m_store.filePath().value_or(QString()); }

QCoro::Task<VaultProtection::KeyringAttempt> VaultProtection::unlockFromKeyring()
{
    KeyringAttempt attempt;
    const std::optional<SealedHeader> header = m_store.sealedHeader();
    // A plain or already open store needs no key and counts as unlocked.
    if (!header || !m_store.isLocked()) {
        attempt.unlocked = true;
        co_return attempt;
    }
    // Without a slot, or after a lock in this process, the attempt fails with an empty reason and
    // the keyring is not asked.
    if (!header->keyring || !m_keyringAllowed) co_return attempt;
    QString error;
    // This reference keeps the key store alive during the call even when the protection object is
    // destroyed.
    const std::shared_ptr<KeyStore> keys = keyStore(&error);
    if (!keys) {
        attempt.reason = u"无法使用系统密钥环：" + error;
        co_return attempt;
    }
    const QPointer<VaultProtection> self(this);
    const QString name = keyName();
    KeyStore::Result answer = co_await keys->get(name);
    if (!self) co_return attempt;
    switch (answer.status) {
    case KeyStore::Status::notFound:
        attempt.reason = QStringLiteral("系统密钥环中没有记住的密码，请输入密码。");
        co_return attempt;
    case KeyStore::Status::unavailable:
        attempt.reason = u"无法使用系统密钥环：" + keyringFailure(answer.reason);
        co_return attempt;
    case KeyStore::Status::ok:
        break;
    }
    // A key that no longer fits becomes a reason to type the password; other exceptions go on to
    // the caller.
    try {
        // The header may have changed while the keyring answered: the one read now decides.
        const std::optional<SealedHeader> current = m_store.sealedHeader();
        // The slot was removed during the wait, so the answer is dropped without a reason.
        if (!current || !current->keyring) co_return attempt;
        m_store.unlock(current->openWithKeyringKey(answer.secret));
        attempt.unlocked = true;
    } catch (const WrongPasswordError&) {
        attempt.reason = QStringLiteral("系统密钥环中记住的密码已失效，请输入密码。");
    } catch (const VaultLockedError&) {
        attempt.reason = QStringLiteral("系统密钥环中记住的密码已失效，请输入密码。");
    }
    co_return attempt;
}

QCoro::Task<> VaultProtection::unlockWithPassword(QString password)
{
    const std::optional<SealedHeader> header = m_store.sealedHeader();
    // On a plain or already open store this returns without checking the password, so success here
    // does not prove it right.
    if (!header || !m_store.isLocked()) co_return;
    const QPointer<VaultProtection> self(this);
    // WrongPasswordError leaves from this line, before the store is touched.
    crypto::SecretBytes key = co_await openWithPassword(*header, std::move(password), m_store.kdfCost());
    if (!self) co_return;
    m_store.unlock(std::move(key));
}

QCoro::Task<> VaultProtection::protect(QString password)
{
    const QPointer<VaultProtection> self(this);
    // The slow derivation finishes before the store is changed, so a failure in it leaves the
    // store plain.
    const NewPasswordSlot slot = co_await newPasswordSlot(std::move(password), m_store.kdfCost());
    if (!self) co_return;
    m_store.protect(slot);
    Q_EMIT protectionChanged();
}

QCoro::Task<> VaultProtection::unprotect(QString password)
{
    const std::optional<SealedHeader> header = m_store.sealedHeader();
    if (!header) co_return;
    const QPointer<VaultProtection> self(this);
    // The password is required even when the store is open: the key it yields is what unprotect()
    // takes.
    const crypto::SecretBytes key =
        co_await openWithPassword(*header, std::move(password), m_store.kdfCost());
    if (!self) co_return;
    // Taken from the header read earlier, before the store turns plain.
    const bool wasRemembered = header->keyring.has_value();
    m_store.unprotect(key);
    Q_EMIT protectionChanged();
    if (!wasRemembered) co_return;
    // The keyring's copy opens nothing any more; removing it is tidiness, its failure only logged.
    if (const std::shared_ptr<KeyStore> keys = keyStore(nullptr)) {
        const KeyStore::Result removed = co_await keys->remove(keyName());
        // An entry that was not found is already the wanted outcome, so only an unavailable
        // keyring is logged.
        if (removed.status == KeyStore::Status::unavailable)
            qCWarning(lcProtection).noquote()
                << u"Removing the vault key from the keyring failed: " + removed.reason;
    }
}

QCoro::Task<QString> VaultProtection::changePassword(QString password)
{
    const QPointer<VaultProtection> self(this);
    // Noted before the wait; it decides below whether the new master key also gets a keyring slot.
    const bool remembered = isRemembered();
    const NewPasswordSlot slot = co_await newPasswordSlot(std::move(password), m_store.kdfCost());
    if (!self) co_return QString();
    if (!remembered) {
        m_store.changePassword(slot);
        Q_EMIT protectionChanged();
        co_return QString();
    }
    // The keyring slot wraps the new master key under a new keyring key, stored first: a store whose
    // keyring slot points at a key the keyring does not have would only fail at the next start.
    QString note;
    QString error;
    bool stored = false;
    crypto::SecretBytes keyringKey = crypto::randomSecret(crypto::kKeyBytes);
    if (const std::shared_ptr<KeyStore> keys = keyStore(&error)) {
        // put() takes its key by move, and the original is still needed for the store's slot.
        crypto::SecretBytes copy = keyringKey.copy();
        const QString name = keyName();
        const QString label = vaultKeyLabel();
        const KeyStore::Result answer = co_await keys->put(name, label, std::move(copy));
        if (!self) co_return QString();
        stored = answer.status == KeyStore::Status::ok;
        // Replaces the text from keyStore(), so the note explains the failure whether the keyring
        // was missing or refused.
        if (!stored) error = keyringFailure(answer.reason);
    }
    // With a null key the store ends up without a keyring slot, so the password change still goes
    // through when the keyring fails.
    m_store.changePassword(slot, stored ? &keyringKey : nullptr);
    if (!stored) note = u"系统密钥环不可用，本设备不再记住密码：" + error;
    Q_EMIT protectionChanged();
    co_return note;
}

QCoro::Task<> VaultProtection::setRemembered(bool remember)
{
    const QPointer<VaultProtection> self(this);
    if (remember == isRemembered()) co_return;
    QString error;
    const std::shared_ptr<KeyStore> keys = keyStore(&error);
    if (!remember) {
        // Removing runs in the reverse order of adding: the slot goes first, then the keyring's
        // entry. A failure in between leaves an unused key, not a slot whose key is gone.
        m_store.removeKeyringSlot();
        Q_EMIT protectionChanged();
        // A missing keyring is no error here, as the store has already stopped being remembered.
        if (!keys) co_return;
        const KeyStore::Result removed = co_await keys->remove(keyName());
        if (removed.status == KeyStore::Status::unavailable)
            qCWarning(lcProtection).noquote()
                << u"Removing the vault key from the keyring failed: " + removed.reason;
        co_return;
    }
    // Turning it on cannot work without a keyring, so this raises before anything has changed.
    if (!keys) throw StateError(u"无法使用系统密钥环：" + error);
    crypto::SecretBytes keyringKey = crypto::randomSecret(crypto::kKeyBytes);
    crypto::SecretBytes copy = keyringKey.copy();
    const QString name = keyName();
    const QString label = vaultKeyLabel();
    const KeyStore::Result answer = co_await keys->put(name, label, std::move(copy));
    if (!self) co_return;
    // Raised before the slot is added, so a refused key leaves the store not remembered.
    if (answer.status != KeyStore::Status::ok)
        throw StateError(u"无法保存到系统密钥环：" + keyringFailure(answer.reason));
    m_store.addKeyringSlot(keyringKey);
    Q_EMIT protectionChanged();
}

void VaultProtection::lock()
{
    // The store also forgets the accounts this thread parsed from its document.
    m_store.lock();
    // Nothing in this class sets it back to true. It is cleared before the signal, so a receiver
    // that tries the keyring at once is already turned down.
    m_keyringAllowed = false;
    Q_EMIT locked();
}

// The length is tested first, so a short password that is also repeated wrongly reports only its
// length.
QString VaultProtection::newPasswordProblem(const QString& password, const QString& repeated)
{
    if (password.size() < kMinimumPasswordLength)
        return QStringLiteral("密码至少需要 %1 个字符。").arg(kMinimumPasswordLength);
    if (password != repeated) return QStringLiteral("两次输入的密码不一致。");
    return QString();
}

// Scores one point per character and two for each kind beyond the first among lower case, upper
// case, digits and the rest. Characters without case, such as Chinese ones, fall under the rest.
QString VaultProtection::strengthHint(const QString& password)
{
    if (password.isEmpty()) return QString();
    int kinds = 0;
    bool lower = false, upper = false, digit = false, other = false;
    for (const QChar c : password) {
        if (c.isLower())
            lower = true;
        else if (c.isUpper())
            upper = true;
        else if (c.isDigit())
            digit = true;
        else
            other = true;
    }
    kinds = int(lower) + int(upper) + int(digit) + int(other);
    // Length counts most; mixing kinds of characters helps a little.
    const qsizetype score = password.size() + 2 * (kinds - 1);
    // For example, "abcdefgh" scores 8 and is weak, "abcdefgh12" scores 10 + 2 = 12 and is medium,
    // and "Abcdefgh12!?" scores 12 + 6 = 18 and is strong. The length test is needed as well:
    // seven characters of all four kinds reach 7 + 6 = 13 but stay weak.
    if (password.size() < kMinimumPasswordLength || score < 12) return QStringLiteral("强度：弱");
    if (score < 16) return QStringLiteral("强度：中等");
    return QStringLiteral("强度：强");
}

} // namespace quillo
