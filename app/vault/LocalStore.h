#pragma once

#include "app/common/Crypto.h"
#include "app/vault/SealedEnvelope.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

using StoreDocument = nlohmann::ordered_json;

// The one persistent JSON document, kept in memory and rewritten whole after each change (through a
// temporary file of its own, flushed, renamed, directory synced; files 0600, directories 0700). The
// path is resolved once to the real file, so a link to the store is followed, never replaced.
//
// Changes apply strictly in request order; a read sees every change requested before it. File I/O
// runs on the calling (UI) thread, so the chain is ordered by construction.
class LocalStore
{
public:
    // Gives the application-support directory, or absent when the platform has none.
    using DirectoryProvider = std::function<std::optional<QString>()>;
    // Runs on every load; returns true when it changed the document (which is then written).
    using Migration = std::function<bool(StoreDocument&)>;
    using Change = std::function<void(StoreDocument&)>;

    // A store file given by its full path (the command-line tool's --store); its directory and the file
    // are created on access like the default ones.
    struct StoreFile
    {
        QString path;
    };

    LocalStore(DirectoryProvider directory, Migration migration);
    LocalStore(StoreFile file, Migration migration);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // The default directory provider: $XDG_DATA_HOME/quillo (QStandardPaths::AppDataLocation).
    static DirectoryProvider appDataDirectory();
    // A provider for a fixed directory (tests, --store).
    static DirectoryProvider fixedDirectory(const QString& path);

    // A store that is not writable never touches the disk: a missing file reads as "{}", a migration
    // stays in memory and every change fails. A process writes only while it holds the store lock; the
    // app holds it for its lifetime (writable, the default), quillo-cli takes it for writing commands.
    // Becoming writable drops the cached document, so that the next access reads it under the lock, unless
    // the file is still the very one it was read from (same file, size and modification time) and the
    // document is its content unchanged (not created, not migrated in memory).
    void setWritable(bool writable);
    bool isWritable() const;

    QCoro::Task<std::shared_ptr<const StoreDocument>> readDocument();
    QCoro::Task<> updateDocument(Change change);
    // readDocument for a reader that needs none of the top-level members `leftOut` (a list of accounts needs
    // no sync bookkeeping): a store that does not write, with nothing cached, reads the file without building
    // them (checked all the same) and keeps nothing; otherwise this is readDocument, whole.
    QCoro::Task<std::shared_ptr<const StoreDocument>> readDocumentWithout(std::vector<std::string> leftOut);

    // Protection at rest (SealedEnvelope.h). A plain store keeps the plain document, as always. A sealed
    // store reads and writes only while unlocked: before, every read and change raises VaultLockedError;
    // each write seals the document anew (fresh nonce) after it is dumped. The slow step of every unlock
    // and every new password (the Argon2id derivation) is a pure function outside the store, so the app
    // runs it on a worker thread and hands the result in here, on the thread that owns the store:
    //   header = store.sealedHeader(); key = header->openWithPassword(pw, store.kdfCost()) (worker);
    //   store.unlock(key)
    //   slot = preparePasswordSlot(pw, store.kdfCost()) (worker); store.protect(slot) / changePassword(slot)
    // Every protection change needs a writable store and is written like any change (atomic, 0600).
    enum class Protection { plain, sealed };
    // Whether the file is sealed now; reads its first bytes (and header) when nothing is cached.
    Protection protection();
    bool isLocked(); // sealed without its key
    // The sealed file's header (its slots), absent for a plain store. FormatError for a damaged header.
    std::optional<SealedHeader> sealedHeader();
    // The cost of new password slots and the reference for refusing a hostile one (kMaxKdfCostFactor
    // times it). The default is defaultKdfCost(); tests and benchmarks set a cheap one.
    void setKdfCost(crypto::KdfCost cost);
    crypto::KdfCost kdfCost() const;
    // Keeps `masterKey` after it opened the file (WrongPasswordError when it does not).
    void unlock(crypto::SecretBytes masterKey);
    // Derives and unlocks on the calling thread (quillo-cli, tests): slow. No-op for a plain store.
    void unlockWithPassword(std::string_view password);
    // Drops the master key and the decrypted document (wiped when no reader holds it any more).
    void lock();
    // Plain to sealed under a new random master key.
    void protect(const NewPasswordSlot& slot);
    // Seals under a new master key wrapped by the new password slot and, when given, the keyring key (else
    // the keyring slot is dropped); the old wrapped keys no longer open the file. Needs the store unlocked.
    void changePassword(const NewPasswordSlot& slot, const crypto::SecretBytes* keyringKey = nullptr);
    // Sealed to plain; `masterKey` is what the password slot opened (proof of the password).
    void unprotect(const crypto::SecretBytes& masterKey);
    // The keyring slot: the master key wrapped under a key kept in the desktop's keyring. Needs the store
    // unlocked.
    void addKeyringSlot(const crypto::SecretBytes& keyringKey);
    void removeKeyringSlot();

    // Path of the store file inside the directory (".../tessaro/tessaro_storage.json") with its links
    // followed, or absent.
    std::optional<QString> filePath() const;

    // Where the default directory provider puts the store file, or absent when the platform has no
    // application-support directory.
    static std::optional<QString> defaultFilePath();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace quillo
