// The sealed store: what reaches the disk, wrong passwords, damaged envelopes, password rotation and hostile
// key-derivation costs. Every store here derives with a cheap cost (setKdfCost); the real default is left
// as it is.
#include "app/common/Crypto.h"
#include "app/common/Errors.h"
#include "app/vault/Base32.h"
#include "app/vault/SealedEnvelope.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/vault/VaultTestSupport.h"

#include <QDir>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace quillo;
using namespace quillo::test;
using Json = nlohmann::ordered_json;
using crypto::KdfCost;
using crypto::SecretBytes;

namespace {

// One pass over 65536 bytes. Besides keeping the tests quick, this is the reference for the cost
// limit: a slot may ask for up to four times as much, which HostileKdfCostIsRefusedBeforeDeriving
// relies on.
constexpr KdfCost kCheapCost{1, 64 * 1024};
const QString kSecret = QStringLiteral("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
const QString kToken = QStringLiteral("token-6c1f0a9e4b2d");
constexpr std::string_view kPassword = "correct horse battery";

Account secretAccount()
{
    Account a;
    a.id = QStringLiteral("acct-1");
    a.issuer = QStringLiteral("Acme");
    a.name = QStringLiteral("alice");
    a.secret = kSecret;
    return a;
}

// Which of the secrets the bytes give away, as text for the failure message.
QStringList secretsIn(const QByteArray& bytes)
{
    QStringList found;
    if (bytes.contains(kSecret.toLatin1())) found << QStringLiteral("Base32 secret");
    // The decoded key is searched for as well, because a leak of the raw bytes would not contain
    // the Base32 text. The 32 characters carry 5 bits each, which makes 20 bytes.
    if (bytes.contains(base32DecodeKey(kSecret))) found << QStringLiteral("raw secret");
    if (bytes.contains(kToken.toLatin1())) found << QStringLiteral("token");
    if (bytes.contains(QByteArray(kPassword.data(), qsizetype(kPassword.size()))))
        found << QStringLiteral("password");
    return found;
}

class SealedStoreTest : public VaultFixture
{
protected:
    // Set before a test body runs, so no derivation in this store uses the default cost.
    SealedStoreTest() { store.setKdfCost(kCheapCost); }

    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
    // calling test goes on, with the store still unprotected.
    void fillAndProtect()
    {
        wait(repository.saveAccount(secretAccount()));
        wait(repository.saveSession(kToken, QStringLiteral("alice@example.com")));
        // The plain store holds the Base32 text and the token: what the checks below look for is real.
        ASSERT_EQ(secretsIn(fileBytes()),
                  (QStringList{QStringLiteral("Base32 secret"), QStringLiteral("token")}));
        // The slot is prepared outside the store, so it is given the cheap cost explicitly;
        // setKdfCost on the store doesn't reach this call.
        store.protect(preparePasswordSlot(kPassword, kCheapCost));
    }

    // A second store on the same file, as a fresh start of the app would see it.
    std::unique_ptr<LocalStore> reopened()
    {
        auto other = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir.path()),
                                                  &VaultRepository::migrateVaults);
        // Must match the cost the file was sealed with, or the limits tested against it would be
        // measured from another reference.
        other->setKdfCost(kCheapCost);
        return other;
    }
};

TEST_F(SealedStoreTest, ProtectSealsEverySecretAndAFreshStartNeedsThePassword)
{
    fillAndProtect();
    EXPECT_TRUE(looksSealed(fileBytes().toStdString()));
    EXPECT_EQ(secretsIn(fileBytes()), QStringList());
    // On Linux a process that is not dumpable writes no core file, which could otherwise carry the
    // key or the opened document to the disk.
    EXPECT_FALSE(crypto::isProcessDumpable());

    // The store that sealed it keeps working and re-seals each change.
    wait(repository.saveAccount(secretAccount()));
    EXPECT_EQ(secretsIn(fileBytes()), QStringList());

    auto other = reopened();
    // The protection kind is known from the file alone, before a password is given; reading the
    // document is what needs the key.
    EXPECT_EQ(other->protection(), LocalStore::Protection::sealed);
    EXPECT_TRUE(other->isLocked());
    // The locked state is reported when the result is waited for, as VaultLockedError and not as
    // an empty document.
    EXPECT_THROW(wait(other->readDocument()), VaultLockedError);
    other->unlockWithPassword(kPassword);
    VaultRepository otherRepository(*other, clock.clock());
    const QList<Account> accounts = wait(otherRepository.loadAccounts());
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].secret, kSecret);
    EXPECT_EQ(wait(otherRepository.syncSnapshot()).accessToken, kToken);
}

// A process that only reads (quillo-cli list, the search provider) takes the quick way to its accounts; a
// sealed file must still ask for the key there, never pass for a store without accounts.
TEST_F(SealedStoreTest, AReaderOfASealedStoreNeedsTheKeyToo)
{
    fillAndProtect();
    auto reader = reopened();
    // Set before the first load, so that the load runs as it would in a process that only reads.
    reader->setWritable(false);
    VaultRepository readerRepository(*reader, clock.clock());
    EXPECT_THROW(wait(readerRepository.loadAccounts()), VaultLockedError);
    reader->unlockWithPassword(kPassword);
    const QList<Account> accounts = wait(readerRepository.loadAccounts());
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].secret, kSecret);
}

TEST_F(SealedStoreTest, EveryWriteHasAFreshNonce)
{
    fillAndProtect();
    const Json first = fileJson();
    // Any change will do, as it forces a second write under the same master key.
    wait(repository.writeString(QStringLiteral("k"), QStringLiteral("v")));
    const Json second = fileJson();
    EXPECT_NE(first["nonce"], second["nonce"]);
    // Equal slots show that the password slot was carried over and not rebuilt, so both writes
    // share a key. That is why the nonces have to differ: authenticated stream ciphers lose their
    // protection when a nonce is used twice under one key.
    EXPECT_EQ(first["slots"], second["slots"]);
}

// The temporary file of each write is watched as it is created and read through its own descriptor after
// the write: it holds exactly the envelope, never the dumped document.
TEST_F(SealedStoreTest, TemporaryFilesHoldOnlyTheEnvelope)
{
    fillAndProtect();
    // Non-blocking, so a read with nothing queued returns at once and the thread can still get
    // round to checking the stop flag.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to exist before the first write below, since inotify doesn't report files
    // created earlier. It is added after fillAndProtect(), which keeps the temporaries of the
    // plain store out of the check.
    ASSERT_GE(::inotify_add_watch(
                  watch, QFile::encodeName(dir.path() + QStringLiteral("/tessaro")).constData(), IN_CREATE),
              0);
    std::atomic<bool> done = false;
    std::vector<int> captured;
    std::thread watcher([&] {
        // The bytes are read through inotify_event pointers below, so the buffer needs that type's
        // alignment.
        alignas(inotify_event) char buffer[4096];
        while (!done) {
            pollfd ready{watch, POLLIN, 0};
            // A timeout gives 0 and an error -1, and both go back to test the flag. The 20 ms
            // limit bounds how long the join waits once the writes have stopped.
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            // One read can return several events of differing length back to back. If it fails, n
            // is -1 and the loop body doesn't run.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len && std::strstr(event->name, ".tmp.")) {
                    const QByteArray path =
                        QFile::encodeName(dir.path() + QStringLiteral("/tessaro/")) + QByteArray(event->name);
                    // Opened as soon as the event arrives, because the name lasts only until the
                    // write finishes. An open descriptor still reaches the file after a rename or
                    // removal. If the name has already gone, the open fails and this temporary is
                    // skipped.
                    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) captured.push_back(fd);
                }
                // The len field counts the padding after the name, so this step lands on the next
                // event header.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    });
    for (int i = 0; i < 20 && captured.size() < 3; ++i)
        wait(repository.writeString(QStringLiteral("k"), QString::number(i)));
    done = true;
    // Joined before the close, because the thread polls and reads this descriptor until it sees
    // the flag.
    watcher.join();
    ::close(watch);
    // Without a captured file the loop below would check nothing and the test would pass empty.
    ASSERT_FALSE(captured.empty()) << "no temporary file was seen";
    for (const int fd : captured) {
        QFile temporary;
        // AutoCloseHandle hands the descriptor to the QFile, which closes it at the end of each
        // round. Its offset is its own and still at the start, so readAll() returns the whole
        // content.
        ASSERT_TRUE(temporary.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        const QByteArray bytes = temporary.readAll();
        EXPECT_TRUE(looksSealed(bytes.toStdString()));
        EXPECT_EQ(secretsIn(bytes), QStringList());
    }
}

TEST_F(SealedStoreTest, AFailedWriteLeavesTheSealedFileAndNoTemporary)
{
    fillAndProtect();
    const QByteArray before = fileBytes();
    {
        // The inner scope ends the limit before the directory and file are examined. The sealed
        // envelope is far larger than 64 bytes, so the write can't complete and has to surface as
        // StateError.
        const FileSizeLimit full(64);
        EXPECT_THROW(wait(repository.writeString(QStringLiteral("k"), QStringLiteral("v"))), StateError);
    }
    EXPECT_EQ(fileBytes(), before);
    // With the storage file as the single entry, the failed write must have removed its temporary
    // as well.
    EXPECT_EQ(QDir(dir.path() + QStringLiteral("/tessaro")).entryList(QDir::Files),
              QStringList{QStringLiteral("tessaro_storage.json")});
}

TEST_F(SealedStoreTest, AWrongPasswordIsRefusedAndChangesNothing)
{
    fillAndProtect();
    const QByteArray before = fileBytes();
    auto other = reopened();
    // The right password plus one character, so a comparison that stopped at the known length
    // would be caught. The empty password gets the same error and no special treatment.
    EXPECT_THROW(other->unlockWithPassword("correct horse battery!"), WrongPasswordError);
    EXPECT_THROW(other->unlockWithPassword(""), WrongPasswordError);
    EXPECT_TRUE(other->isLocked());
    // An update on a locked store has to fail before anything is written. Otherwise a document
    // holding just "x" could replace the sealed one.
    EXPECT_THROW(wait(other->updateDocument([](StoreDocument& d) { d["x"] = 1; })), VaultLockedError);
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(SealedStoreTest, LockDropsTheKeyAndTheDocument)
{
    fillAndProtect();
    store.lock();
    EXPECT_TRUE(store.isLocked());
    EXPECT_THROW(wait(repository.loadAccounts()), VaultLockedError);
    EXPECT_THROW(wait(repository.saveAccount(secretAccount())), VaultLockedError);
    // The same store and repository objects work again after unlocking, so a lock doesn't require
    // either to be built anew.
    store.unlockWithPassword(kPassword);
    EXPECT_EQ(wait(repository.loadAccounts()).size(), 1);
}

TEST_F(SealedStoreTest, PasswordChangeRotatesTheMasterKey)
{
    fillAndProtect();
    const std::string oldFile = fileBytes().toStdString();
    const SealedHeader oldHeader = readSealedEnvelope(oldFile).header;
    // Taken while the old header still matches the password. It stands for a key that someone kept
    // from before the change.
    const SecretBytes oldMaster = oldHeader.openWithPassword(kPassword, kCheapCost);

    store.changePassword(preparePasswordSlot("a new password", kCheapCost));
    const SealedEnvelope now = readSealedEnvelope(fileBytes().toStdString());
    EXPECT_THROW(now.header.openWithPassword(kPassword, kCheapCost), WrongPasswordError);
    // The old master key, kept from the old file, does not open what is written now.
    EXPECT_THROW(openSealedEnvelope(now, oldMaster), FormatError);
    // Nor does the old password slot put in front of the new content.
    SealedEnvelope spliced = now;
    spliced.header = oldHeader;
    EXPECT_THROW(openSealedEnvelope(spliced, oldMaster), FormatError);

    auto other = reopened();
    EXPECT_THROW(other->unlockWithPassword(kPassword), WrongPasswordError);
    other->unlockWithPassword("a new password");
    // The session token saved before the change is still there, so the rotation sealed the
    // existing document again and didn't start a new one.
    EXPECT_TRUE(wait(other->readDocument())->contains("auth_access_token_v1"));
}

TEST_F(SealedStoreTest, UnprotectWritesThePlainDocumentBack)
{
    fillAndProtect();
    const Json sealedDocument = document();
    auto other = reopened();
    // This store was never unlocked: unprotect() takes the master key directly, here opened from
    // the header in the file. The plain JSON must then equal the document as it stood while
    // sealed.
    other->unprotect(
        readSealedEnvelope(fileBytes().toStdString()).header.openWithPassword(kPassword, kCheapCost));
    EXPECT_FALSE(looksSealed(fileBytes().toStdString()));
    EXPECT_EQ(fileJson(), sealedDocument);
    EXPECT_EQ(reopened()->protection(), LocalStore::Protection::plain);
}

TEST_F(SealedStoreTest, KeyringSlotOpensUntilRemovedAndAPasswordChangeDropsIt)
{
    fillAndProtect();
    const SecretBytes keyringKey = crypto::randomSecret(crypto::kKeyBytes);
    // Adds a second way to the same master key, next to the password slot, so either one opens the
    // file.
    store.addKeyringSlot(keyringKey);
    {
        auto other = reopened();
        ASSERT_TRUE(other->sealedHeader()->keyring);
        // The keyring key doesn't decrypt the document itself. It opens its slot in the header,
        // which yields the master key that unlock() expects.
        other->unlock(other->sealedHeader()->openWithKeyringKey(keyringKey));
        EXPECT_EQ(wait(VaultRepository(*other, clock.clock()).loadAccounts()).size(), 1);
        EXPECT_THROW(other->sealedHeader()->openWithKeyringKey(crypto::randomSecret(crypto::kKeyBytes)),
                     WrongPasswordError);
    }
    // A password change rotates the master key, so the keyring slot has to be wrapped afresh, and
    // that takes the keyring key. Passed here, the slot survives; left out in the next change, it
    // is dropped.
    store.changePassword(preparePasswordSlot(kPassword, kCheapCost), &keyringKey);
    // Two separate stores are opened, one supplying the header and the other being unlocked. This
    // works because both read the same file.
    reopened()->unlock(reopened()->sealedHeader()->openWithKeyringKey(keyringKey));
    store.changePassword(preparePasswordSlot(kPassword, kCheapCost));
    EXPECT_FALSE(reopened()->sealedHeader()->keyring);
    // The slot was dropped by the last change, so it is added again to give removeKeyringSlot()
    // something to remove.
    store.addKeyringSlot(keyringKey);
    store.removeKeyringSlot();
    EXPECT_FALSE(reopened()->sealedHeader()->keyring);
}

TEST_F(SealedStoreTest, HostileKdfCostIsRefusedBeforeDeriving)
{
    fillAndProtect();
    Json file = fileJson();
    struct Case
    {
        const char* what;
        std::uint64_t passes;
        std::uint64_t memory;
    };
    // Each over four times the cheap reference in work or memory; derived, each would take long or exhaust
    // memory, and a wrong password would then be the outcome, not FormatError.
    const Case cases[] = {
        {"passes", 5, kCheapCost.memoryBytes},
        {"memory", 1, 5 * kCheapCost.memoryBytes},
        {"huge", 0xffffffffull, 1ull << 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json hostile = file;
        hostile["slots"][0]["passes"] = c.passes;
        hostile["slots"][0]["memory_bytes"] = c.memory;
        writeFile(QByteArray::fromStdString(hostile.dump()));
        auto other = reopened();
        EXPECT_THROW(other->unlockWithPassword(kPassword), FormatError);
        EXPECT_TRUE(other->isLocked());
    }
    // At the limit it is derived (and fails only for the wrong password).
    Json atLimit = file;
    // Four passes at unchanged memory is exactly four times the reference. WrongPasswordError
    // shows that the limit itself is still accepted and the derivation was reached.
    atLimit["slots"][0]["passes"] = 4;
    writeFile(QByteArray::fromStdString(atLimit.dump()));
    EXPECT_THROW(reopened()->unlockWithPassword("wrong"), WrongPasswordError);
}

TEST_F(SealedStoreTest, DamagedEnvelopesFailWithAReasonAndAreNeverOverwritten)
{
    fillAndProtect();
    const QByteArray good = fileBytes();
    const Json goodJson = fileJson();
    // Each edit works on its own copy of the intact file. The ordered JSON type keeps the members
    // in their written order, so a case differs only in what its edit touches.
    auto changed = [&](const std::function<void(Json&)>& edit) {
        Json copy = goodJson;
        edit(copy);
        return QByteArray::fromStdString(copy.dump());
    };
    auto flipBase64 = [](Json& value) {
        std::string text = value.get<std::string>();
        // The fifth character starts the second Base64 group, and all its 6 bits belong to the
        // fourth byte. The text stays valid and equally long while one decoded byte changes, which
        // tests the authentication and not the decoder.
        text[4] = text[4] == 'A' ? 'B' : 'A';
        value = text;
    };
    struct Case
    {
        const char* what;
        QByteArray bytes;
    };
    const std::vector<Case> cases = {
        {"truncated in the header", good.left(40)},
        {"truncated in the ciphertext", good.left(good.size() - 30)},
        {"empty object", "{\"quillo_sealed_store\":1}"},
        {"newer version", changed([](Json& j) { j["quillo_sealed_store"] = 2; })},
        {"version zero", changed([](Json& j) { j["quillo_sealed_store"] = 0; })},
        {"no slots", changed([](Json& j) { j["slots"] = Json::array(); })},
        {"unknown slot", changed([](Json& j) { j["slots"][0]["kind"] = "fingerprint"; })},
        {"unknown kdf", changed([](Json& j) { j["slots"][0]["kdf"] = "scrypt"; })},
        {"short salt", changed([](Json& j) { j["slots"][0]["salt"] = "AAAA"; })},
        {"nonce not base64", changed([](Json& j) { j["nonce"] = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"; })},
        {"ciphertext flipped", changed([&](Json& j) { flipBase64(j["ciphertext"]); })},
        {"nonce flipped", changed([&](Json& j) { flipBase64(j["nonce"]); })},
        {"ciphertext too short", changed([](Json& j) { j["ciphertext"] = "AAAA"; })},
        {"salt flipped", changed([&](Json& j) { flipBase64(j["slots"][0]["salt"]); })},
        {"wrapped key flipped", changed([&](Json& j) { flipBase64(j["slots"][0]["wrapped_key"]); })},
        {"passes lowered", changed([](Json& j) {
             // Under the cheap cost passes is 1 already, so the real change is the memory, halved
             // from 65536 to 32768 bytes.
             j["slots"][0]["passes"] = 1u;
             j["slots"][0]["memory_bytes"] = 32768u;
         })},
        {"members reordered", changed([](Json& j) {
             // Erasing and adding the marker again moves it to the end of an ordered object.
             // Values are unchanged, yet the file must not open.
             j.erase("quillo_sealed_store");
             j["quillo_sealed_store"] = 1;
         })},
        {"not JSON", "{\"quillo_sealed_store\":1,\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.bytes);
        auto other = reopened();
        // Damage may show at the unlock or only when the document is read, so both calls share the
        // block. ADD_FAILURE doesn't stop the loop, and the remaining cases still run.
        try {
            other->unlockWithPassword(kPassword);
            wait(other->readDocument());
            ADD_FAILURE() << "opened";
        } catch (const WrongPasswordError&) {
            // a changed slot: the password no longer opens it
        } catch (const FormatError& e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
        // Any QuilloError is accepted, since the refusal may come from the locked state or from
        // the damaged format, depending on the case. The bytes on disk are what must hold.
        EXPECT_THROW(wait(other->updateDocument([](StoreDocument& d) { d["x"] = 1; })), QuilloError);
        EXPECT_EQ(fileBytes(), c.bytes) << "the damaged file was overwritten";
    }
    // The store that holds the key refuses a damaged file too, and keeps it.
    const QByteArray flipped = changed([&](Json& j) { flipBase64(j["ciphertext"]); });
    writeFile(flipped);
    // This store is still unlocked, so a save could succeed from a document held in memory. It has
    // to look at the file first and fail, or the evidence of the damage would be overwritten.
    EXPECT_THROW(wait(repository.saveAccount(secretAccount())), FormatError);
    EXPECT_EQ(fileBytes(), flipped);
}

} // namespace
