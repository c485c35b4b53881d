// The store's file handling under hostile conditions: readers that must not write, links, planted
// temporary names, leftovers, the umask, deep nesting, files rewritten in place while read, a removed lock
// file, and the invariant between the active vault and its mirror.
#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/SafeFile.h"
#include "app/transfer/AccountImporter.h"
#include "app/vault/StoreLock.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/InPlaceRewriter.h"
#include "tests/vault/VaultTestSupport.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace quillo;
using namespace quillo::test;
using Json = nlohmann::ordered_json;

namespace {

// Uses lstat, so a link gives its own mode and not its target's. A missing path gives 0, which
// matches none of the modes expected below. The mask 07777 keeps the setuid, setgid and sticky
// bits, so a stray one would fail the comparison too.
unsigned modeOf(const QString& path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A missing path counts as no link. stat would follow the link and report on the target, so it
// could not tell the two apart.
bool isLink(const QString& path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Creates missing parent directories, then truncates and writes in place, not atomically, which is
// enough for preparing a test. The ASSERT leaves only this helper: a calling test goes on after a
// failed open.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing or unreadable file reads as empty, so comparing against non-empty bytes also proves
// that the file is there.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The umask belongs to the whole process, so it has to be put back even when an assertion leaves
// the test early; the destructor sees to that.
class ScopedUmask
{
public:
    // umask returns the mask it replaces, so setting the new one and remembering the old one is a
    // single call.
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

// Gives an account with a valid secret, so a save is not refused on its account. Fields not set
// here keep their defaults.
Account account(const QString& id, const QString& name)
{
    Account a;
    a.id = id;
    a.name = name;
    a.issuer = QStringLiteral("Example");
    a.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    return a;
}

// The place where a LocalStore with fixedDirectory(dir.path()) keeps its file, so tests can
// prepare or inspect the file without asking the store.
QString storeIn(const QTemporaryDir& dir)
{
    return dir.path() + QStringLiteral("/tessaro/tessaro_storage.json");
}

// The list is a string that itself holds JSON, hence the escaped quotes: it takes a second parse
// to reach the single account. There is no account_vaults_v2 key, and that is what the migration
// test looks for afterwards.
const QByteArray kOldLayout =
    R"({"accounts_list_v1": "[{\"id\":\"a\",\"name\":\"n\",\"issuer\":\"i\",\"secret\":\"JBSWY3DPEHPK3PXP\"}]"})";

TEST(ReadOnlyStore, AMissingStoreReadsEmptyAndNothingIsCreated)
{
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path() + QStringLiteral("/data")),
                     &VaultRepository::migrateVaults);
    // Has to come before the first load, as a store that is open for writing may touch the disk on
    // a mere read.
    store.setWritable(false);
    VaultRepository repository(store);
    EXPECT_TRUE(wait(repository.loadAccounts()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/data")));
    EXPECT_THROW(wait(repository.saveAccount(account(QStringLiteral("x"), QStringLiteral("n")))), StateError);
    // Checked a second time because the refused save could have created the directory before it
    // threw.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/data")));
}

TEST(ReadOnlyStore, AnOldLayoutIsMigratedInMemoryOnlyUntilTheStoreBecomesWritable)
{
    QTemporaryDir dir;
    writeBytes(storeIn(dir), kOldLayout);
    LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    store.setWritable(false);
    VaultRepository repository(store);
    ASSERT_EQ(wait(repository.loadAccounts()).size(), 1);
    // Compares the bytes and not the parsed content, so even a rewrite with the same meaning would
    // be noticed.
    EXPECT_EQ(readBytes(storeIn(dir)), kOldLayout);

    // Under the lock the migration is read again and written.
    store.setWritable(true);
    // The same repository loads again: the migrated copy it already has in memory must not keep
    // the store from writing the new layout.
    ASSERT_EQ(wait(repository.loadAccounts()).size(), 1);
    EXPECT_TRUE(Json::parse(readBytes(storeIn(dir)).toStdString()).contains("account_vaults_v2"));
}

TEST(StoreFiles, DirectoriesAreOwnerOnlyAndTheFileIs0600WhateverTheUmask)
{
    // With a mask of 0 nothing is taken away from the modes the store asks for. Under a common
    // mask such as 022, a file created with 0666 would show 0644; here it would show 0666, so only
    // modes set on purpose pass.
    const ScopedUmask open(0);
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path() + QStringLiteral("/a/b")), nullptr);
    wait(store.updateDocument([](Json& d) { d["k"] = 1; }));
    // Each created level is checked by itself, since creating a whole path at once can leave the
    // parents with wider modes than the last directory.
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a")), 0700u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a/b")), 0700u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a/b/tessaro")), 0700u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a/b/tessaro/tessaro_storage.json")), 0600u);
}

TEST(StoreFiles, APlantedTemporaryLinkIsNeverWrittenThrough)
{
    QTemporaryDir dir;
    const QString path = storeIn(dir);
    writeBytes(path, "{}");
    const QString victim = dir.path() + QStringLiteral("/victim");
    writeBytes(victim, "untouched");
    // The link sits at the plain ".tmp" name. A writer that simply opened that name would follow
    // it and truncate the victim.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(path + QStringLiteral(".tmp")).constData()),
              0);

    LocalStore store(LocalStore::fixedDirectory(dir.path()), nullptr);
    store.setWritable(false); // a reader: leftovers are not its to clear
    wait(store.readDocument());
    store.setWritable(true);
    wait(store.updateDocument([](Json& d) { d["secret"] = "S"; }));
    EXPECT_EQ(readBytes(victim), QByteArrayLiteral("untouched"));
    EXPECT_EQ(Json::parse(readBytes(path).toStdString())["secret"], "S");
    // Had the planted link been renamed over the store, the store would now be a link to the
    // victim, and the content check above could still pass through it.
    EXPECT_FALSE(isLink(path));
}

TEST(StoreFiles, LeftoverTemporaryFilesAreRemovedWhenTheStoreIsOpenedForWriting)
{
    QTemporaryDir dir;
    const QString path = storeIn(dir);
    writeBytes(path, "{}");
    writeBytes(path + QStringLiteral(".tmp"), "old");
    writeBytes(path + QStringLiteral(".tmp.abcd1234"), "interrupted");
    // The suffix decides what counts as a leftover: ".tmp" alone and ".tmp.abcd1234" go, while
    // this longer one stays. The directory below has an eight-character suffix like abcd1234, so
    // its type is what keeps it.
    writeBytes(path + QStringLiteral(".tmp.not-ours-at-all"), "someone else's");
    QDir().mkpath(path + QStringLiteral(".tmp.dir12345")); // not a file: left alone

    LocalStore reader(LocalStore::fixedDirectory(dir.path()), nullptr);
    reader.setWritable(false);
    wait(reader.readDocument());
    EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral(".tmp.abcd1234"))); // a reader removes nothing

    // A new store is writable unless told otherwise, so a plain read is enough to set off the
    // clearing.
    LocalStore writer(LocalStore::fixedDirectory(dir.path()), nullptr);
    wait(writer.readDocument());
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp")));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp.abcd1234")));
    EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral(".tmp.not-ours-at-all")));
    EXPECT_TRUE(QFileInfo(path + QStringLiteral(".tmp.dir12345")).isDir());
}

TEST(StoreFiles, ALinkedStoreIsResolvedAndItsTargetWrittenTheLinkKept)
{
    QTemporaryDir dir;
    const QString real = dir.path() + QStringLiteral("/real/vault.json");
    writeBytes(real, "{}");
    const QString link = dir.path() + QStringLiteral("/link.json");
    // The target is relative, so it has to be resolved against the directory of the link and not
    // against the working directory of the process.
    ASSERT_EQ(::symlink("real/vault.json", QFile::encodeName(link).constData()), 0);

    LocalStore store(LocalStore::StoreFile{link}, nullptr);
    // The path is resolved before anything is read or written, so the temporary file and the
    // rename can take place next to the real file.
    EXPECT_EQ(store.filePath(), real);
    wait(store.updateDocument([](Json& d) { d["k"] = "v"; }));
    // A rename onto the link's own path would have replaced the link with a plain file and left
    // the target at its old content.
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(Json::parse(readBytes(real).toStdString())["k"], "v");
}

TEST(StoreFiles, ADanglingLinkIsFollowedToWhereTheStoreWillBe)
{
    QTemporaryDir dir;
    const QString link = dir.path() + QStringLiteral("/link.json");
    ASSERT_EQ(::symlink("elsewhere.json", QFile::encodeName(link).constData()), 0);
    // The target does not exist, so Qt's canonicalFilePath() would give an empty string here. The
    // link must be followed by its text instead, or the first write would go to the wrong place.
    EXPECT_EQ(resolveFilePath(link), dir.path() + QStringLiteral("/elsewhere.json"));
}

TEST(StoreFiles, ANonRegularTargetIsRefused)
{
    QTemporaryDir dir;
    const QString fifo = dir.path() + QStringLiteral("/pipe");
    // A pipe makes two mistakes visible: opening it for writing can block until a reader comes,
    // and renaming a file over it would silently replace it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_THROW(writeFileAtomically(fifo, "secret"), StateError);
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(fifo).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // QDir::Files leaves out pipes, which Qt lists under QDir::System. A count of 0 therefore
    // means that the refused write left no temporary file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

TEST(StoreFiles, ADeeplyNestedStoreIsAFormatErrorNotACrash)
{
    QTemporaryDir dir;
    // 60,000 levels in 120,000 bytes: code that recursed once per level, in parsing or in freeing
    // the result, could run out of stack long before the file looked large.
    writeBytes(storeIn(dir), QByteArray(60'000, '[') + QByteArray(60'000, ']'));
    LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    EXPECT_THROW(wait(store.readDocument()), FormatError);
    // Nesting inside strings does not count, and ordinary depth is fine.
    EXPECT_NO_THROW(parseJson(std::string_view(R"({"a": "[[[[[[[[", "b": [[{"c": [1]}]]})")));
    // 200 levels are harmless to the stack, so this shows a fixed depth limit and not a failure of
    // resources. The accepted document above is five levels deep, counting its objects and arrays.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_THROW(parseJson(std::string_view(deep)), FormatError);
}

// cp over the store, an editor's in-place save, a sync tool: the file changes under a reader, even shrinks
// below what the reader saw of its size. Each read gives the whole document or fails with a message; none
// ends the process with a signal.
TEST(StoreFiles, AStoreRewrittenInPlaceWhileReadIsReadWholeOrFailsNeverASignal)
{
    QTemporaryDir dir;
    const QString path = storeIn(dir);
    // The padding fills nearly the whole document, so a read that lost its end would show up in
    // the size compared below.
    const std::string pad(256 * 1024, 'x');
    const QByteArray content = QByteArrayLiteral("{\"pad\": \"") + QByteArray::fromStdString(pad) + "\"}";
    writeBytes(path, content);
    int whole = 0;
    int failed = 0;
    {
        const InPlaceRewriter rewriter(path, content, std::chrono::microseconds(500));
        for (int trial = 0; trial < 1000; ++trial) {
            // A new store for each trial makes each one read the file again; a kept store could
            // answer from the document it already has.
            LocalStore store(LocalStore::StoreFile{path}, nullptr);
            store.setWritable(false);
            try {
                const std::shared_ptr<const StoreDocument> document = wait(store.readDocument());
                EXPECT_EQ((*document)["pad"].get_ref<const std::string&>().size(), pad.size());
                ++whole;
            } catch (const QuilloError&) {
                ++failed;
            }
        }
    }
    // Without this, a reader that failed a thousand times out of a thousand would pass.
    EXPECT_GT(whole, 0);
    EXPECT_EQ(whole + failed, 1000);
}

// The lock file removed while the app holds the lock: a second writer is let in. The app's next change
// then starts from what that writer left, instead of writing its own older copy over it.
TEST(StoreFiles, AWriterLetInAfterTheLockFileWasRemovedIsNotOverwritten)
{
    QTemporaryDir dir;
    const QString path = storeIn(dir);
    StoreLock appLock(path);
    ASSERT_TRUE(appLock.tryLock());
    LocalStore appStore(LocalStore::StoreFile{path}, &VaultRepository::migrateVaults);
    VaultRepository app(appStore);
    wait(app.saveAccount(account(QStringLiteral("1"), QStringLiteral("first"))));

    // The app still holds its lock, but on a file that no longer has a name. The next StoreLock on
    // this path makes a new lock file and gets it, so for a while both sides hold a lock.
    ASSERT_TRUE(QFile::remove(appLock.lockFilePath()));
    {
        StoreLock otherLock(path);
        ASSERT_TRUE(otherLock.tryLock());
        LocalStore otherStore(LocalStore::StoreFile{path}, &VaultRepository::migrateVaults);
        VaultRepository other(otherStore);
        wait(other.saveAccount(account(QStringLiteral("2"), QStringLiteral("second"))));
    }
    // The app last saw the store with only "first" in it. Saving from that copy would leave
    // "first" and "third" and lose "second", so the change has to begin with a fresh read of the
    // file.
    wait(app.saveAccount(account(QStringLiteral("3"), QStringLiteral("third"))));

    // A separate store reads what is on disk; asking app would only show what app believes.
    LocalStore reader(LocalStore::StoreFile{path}, &VaultRepository::migrateVaults);
    reader.setWritable(false);
    VaultRepository stored(reader);
    QStringList names;
    for (const Account& a : wait(stored.loadAccounts()))
        names.append(a.name);
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
}

// Adds nothing to VaultFixture; the derived class gives the suite its own name in the test report.
class VaultMirror : public VaultFixture
{
};

// The file holds a vault for the empty owner with one account, but no accounts_list_v1 beside it.
// If the missing list were taken as empty, the load would give 0 accounts, and the save after it
// would build on nothing and leave just "b". Two accounts in the order a, b show that the vault
// was used as the source.
TEST_F(VaultMirror, AMissingActiveListIsRepairedFromTheVaultOnRead)
{
    writeBytes(
        filePath(),
        R"({"account_vaults_v2": {"": "[{\"id\":\"a\",\"name\":\"n\",\"issuer\":\"i\",\"secret\":\"JBSWY3DPEHPK3PXP\"}]"},)"
        R"( "active_vault_owner_v2": ""})");
    ASSERT_EQ(wait(repository.loadAccounts()).size(), 1);
    wait(repository.saveAccount(account(QStringLiteral("b"), QStringLiteral("second"))));
    const QList<Account> accounts = wait(repository.loadAccounts());
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_EQ(accounts[0].id, QStringLiteral("a"));
    EXPECT_EQ(accounts[1].id, QStringLiteral("b"));
}

class BatchSave : public VaultFixture
{
};

// The expected result is not written down but made by a second repository that saves the same
// accounts one by one. The batch has the hard cases in it: "old" exists already and "x" comes
// twice, so the later "1 again" has to win over "1" just as it does with single saves.
TEST_F(BatchSave, SavingManyAtOnceEqualsOneSaveEachInOneWrite)
{
    wait(repository.saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
    wait(repository.saveAccount(account(QStringLiteral("old"), QStringLiteral("old"))));
    const QList<Account> batch = {account(QStringLiteral("x"), QStringLiteral("1")),
                                  account(QStringLiteral("old"), QStringLiteral("replaced")),
                                  account(QStringLiteral("y"), QStringLiteral("2")),
                                  account(QStringLiteral("x"), QStringLiteral("1 again"))};

    QTemporaryDir otherDir;
    LocalStore otherStore(LocalStore::fixedDirectory(otherDir.path()), &VaultRepository::migrateVaults);
    // Takes the fixture's clock and the same session and first account, so that differences
    // between the two repositories come from the way of saving alone.
    VaultRepository other(otherStore, clock.clock());
    wait(other.saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
    wait(other.saveAccount(account(QStringLiteral("old"), QStringLiteral("old"))));
    for (const Account& a : batch)
        wait(other.saveAccount(a));

    // Read just before the batch, so notifications from the session and the first save do not
    // count. Four accounts may add one notification, not four.
    const int before = notifications;
    wait(repository.saveAccounts(batch));
    EXPECT_EQ(notifications, before + 1);

    // Joins id and name and keeps the list order, so an account at another place is a difference
    // as well.
    const auto names = [](const QList<Account>& accounts) {
        QStringList list;
        for (const Account& a : accounts)
            list.append(a.id + u':' + a.name);
        return list;
    };
    EXPECT_EQ(names(wait(repository.loadAccounts())), names(wait(other.loadAccounts())));
    // Marks a deletion with "-" and a save with "+". The order of the changes and any repeated id
    // are compared too.
    const auto pendingIds = [](const SyncSnapshot& snapshot) {
        QStringList ids;
        for (const PendingChange& change : snapshot.pendingChanges)
            ids.append(change.id + (change.deleted ? u"-" : u"+"));
        return ids;
    };
    EXPECT_EQ(pendingIds(wait(repository.syncSnapshot())), pendingIds(wait(other.syncSnapshot())));
}

// An import is all or nothing. The limit leaves room for 2048 bytes beyond the present file, while
// the 300 secrets of 16 characters alone need 4800, so the write cannot succeed.
TEST_F(BatchSave, AnImportThatCannotBeWrittenAddsNothing)
{
    wait(repository.saveAccount(account(QStringLiteral("kept"), QStringLiteral("kept"))));
    QList<Account> incoming;
    for (int i = 0; i < 300; ++i)
        incoming.append(account(QStringLiteral("id%1").arg(i), QStringLiteral("n%1").arg(i)));
    const QByteArray before = readBytes(filePath());
    {
        // The limit lasts only for this block; the checks and the second import below run without
        // it.
        const FileSizeLimit diskFull(QFileInfo(filePath()).size() + 2048);
        EXPECT_THROW(wait(importAccounts(repository, incoming)), StateError);
    }
    EXPECT_EQ(readBytes(filePath()), before);
    // The bytes on disk are not enough: the repository must not keep the 300 accounts in memory
    // either, or it would show accounts that were never stored.
    EXPECT_EQ(wait(repository.loadAccounts()).size(), 1);

    // The same repository and the same list once more. All 300 count as new, so the failed attempt
    // left no trace that would make them look like duplicates; with "kept" that makes 301.
    const ImportOutcome outcome = wait(importAccounts(repository, incoming));
    EXPECT_EQ(outcome.importedCount, 300);
    EXPECT_EQ(wait(repository.loadAccounts()).size(), 301);
}

} // namespace
