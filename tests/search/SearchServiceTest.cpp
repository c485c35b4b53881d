/*
 * Tests the search service over a private D-Bus, through its GNOME and KRunner interfaces, and
 * directly through its index. The main fixture writes one large vault for the whole suite and
 * gives each test its own bus, service and client connection. Service and client share this
 * process and its event loop, so calls go through callAndWait. Tests that change a vault build a
 * small one in a temporary directory, and fix the order of events with a held reader, short
 * timeouts or a fake keyring. The clipboard is shared by the process, so the fixtures clear it
 * first.
 */
#include "search/SearchService.h"

#include "app/common/Crypto.h"
#include "app/desktop/SecretClipboard.h"
#include "app/platform/KeyStore.h"
#include "app/vault/LocalStore.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/Totp.h"
#include "app/vault/VaultRepository.h"
#include "search/KRunnerRunner.h"
#include "tests/search/PrivateBus.h"
#include "tests/support/Await.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillo;
using namespace std::chrono_literals;

namespace {

const QString kGnomeInterface = QStringLiteral("org.gnome.Shell.SearchProvider2");
const QString kRunnerInterface = QStringLiteral("org.kde.krunner1");
// Three accounts are fixed and the other 9,997 are filler, so the searches run against a large
// vault.
constexpr int kVaultSize = 10'000;

// Each call makes a fresh id, so a test that compares ids has to keep the account it wrote.
Account account(const QString& issuer, const QString& name,
                const QString& secret = QStringLiteral("JBFHX9CSUMMI2IFV"))
{
    Account a;
    a.id = newAccountId();
    a.issuer = issuer;
    a.name = name;
    a.secret = secret;
    return a;
}

// Writes a vault through the store and repository, as the app does.
void writeVault(const QString& file, QList<Account> accounts)
{
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // runs on.
    LocalStore store(LocalStore::StoreFile{file}, &VaultRepository::migrateVaults);
    VaultRepository repository(store);
    ASSERT_TRUE(test::run(repository.saveAccounts(std::move(accounts))).ok());
}

// Lets a test show that a file's content did not change. A file that cannot be opened gives an
// empty array.
QByteArray digestOf(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The vault is written once per suite and shared through the static members, so tests must not
// write to s_store. Bus, clock, service and connections are made anew for each test.
class SearchServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        // Where the service program looks with XDG_DATA_HOME set to the directory.
        s_store = s_dir->path() + QStringLiteral("/quillo/tessaro/tessaro_storage.json");
        QList<Account> accounts;
        accounts.reserve(kVaultSize);
        s_github = account(QStringLiteral("GitHub"), QStringLiteral("dev@example.com"));
        // The second account has a secret of its own, so a code copied from an account with the
        // default secret does not pass for its code.
        s_gitlabWork = account(QStringLiteral("GitLab"), QStringLiteral("work@example.com"),
                               QStringLiteral("GEZDGNBVGY3TQOJQ"));
        accounts.append(s_github);
        accounts.append(s_gitlabWork);
        accounts.append(account(QStringLiteral("GitLab"), QStringLiteral("home@example.com")));
        for (int i = accounts.size(); i < kVaultSize; ++i)
            accounts.append(
                account(QStringLiteral("Service %1").arg(i), QStringLiteral("user%1@example.org").arg(i)));
        writeVault(s_store, accounts);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test calls into a missing
        // bus.
        if (!m_bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
        // Otherwise a code copied by an earlier test could satisfy clipboardHoldsSecret().
        QGuiApplication::clipboard()->clear();
        // The service and codeOf() read this one clock, so both work out a code for the same
        // moment. With 30-second steps, 1,700,000,005 lies 25 seconds into the step that began at
        // 1,699,999,980.
        m_clock.setSeconds(1'700'000'005);
        SearchService::Options options;
        options.storeFile = s_store;
        options.clock = m_clock.clock();
        // Counts the request instead of opening the app.
        options.launchApp = [this] { ++m_launches; };
        m_service = std::make_unique<SearchService>(options);
        // Service and client get separate connections, so each call really travels through the
        // daemon.
        m_serviceConnection = m_bus.connect(QStringLiteral("service"));
        ASSERT_TRUE(m_service->registerOn(m_serviceConnection));
        m_client = m_bus.connect(QStringLiteral("client"));
        // GetResultMetas answers with a list of maps, a type Qt's D-Bus marshalling has to be told
        // about.
        qDBusRegisterMetaType<QList<QVariantMap>>();
    }

    QDBusMessage gnome(const QString& method, const QVariantList& arguments)
    {
        return test::callAndWait(m_client, SearchService::busName(), SearchService::gnomeObjectPath(),
                                 kGnomeInterface, method, arguments);
    }
    QDBusMessage runner(const QString& method, const QVariantList& arguments)
    {
        return test::callAndWait(m_client, SearchService::busName(), SearchService::krunnerObjectPath(),
                                 kRunnerInterface, method, arguments);
    }
    QStringList initialResults(const QStringList& terms)
    {
        // The inner braces make the whole list one D-Bus argument, an array of strings, rather
        // than one argument per term.
        const QDBusMessage reply = gnome(QStringLiteral("GetInitialResultSet"), {terms});
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).toStringList();
    }
    QList<QVariantMap> metas(const QStringList& ids)
    {
        const QDBusMessage reply = gnome(QStringLiteral("GetResultMetas"), {ids});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // An array of maps arrives still marshalled, and qdbus_cast unpacks it into the C++ type.
        return qdbus_cast<QList<QVariantMap>>(reply.arguments().value(0));
    }
    QList<RunnerMatch> matches(const QString& query)
    {
        const QDBusMessage reply = runner(QStringLiteral("Match"), {query});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return qdbus_cast<QList<RunnerMatch>>(reply.arguments().value(0));
    }
    // Dereferences the result at once, so the account must have a secret that yields a code.
    QString codeOf(const Account& a) const { return *codeForAccount(m_clock.clock(), a); }
    static bool clipboardHoldsSecret(const QString& code)
    {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // Both parts count: the text must be the code, and the hint type must carry the value
        // "secret" beside it.
        return data && data->text() == code && data->data(SecretClipboard::secretHintType()) == "secret";
    }

    // A pointer, so that the directory is removed when the suite ends and not at program exit.
    static inline QTemporaryDir* s_dir = nullptr;
    static inline QString s_store;
    static inline Account s_github;
    static inline Account s_gitlabWork;

    // Declared before the service and the connections: members are destroyed in reverse order, so
    // those go while the daemon still runs.
    test::PrivateBus m_bus;
    ManualClock m_clock;
    int m_launches = 0;
    std::unique_ptr<SearchService> m_service;
    // QDBusConnection has no default constructor; the empty name gives an unconnected placeholder
    // until SetUp assigns the real one.
    QDBusConnection m_serviceConnection{QString()};
    QDBusConnection m_client{QString()};
};

TEST_F(SearchServiceTest, GnomeFindsAccountsByIssuerAndNameWithoutCodes)
{
    EXPECT_EQ(initialResults({QStringLiteral("github")}), QStringList{s_github.id});
    // Every term must match, in the issuer or in the name.
    EXPECT_EQ(initialResults({QStringLiteral("git"), QStringLiteral("WORK")}), QStringList{s_gitlabWork.id});
    EXPECT_EQ(initialResults({QStringLiteral("gitlab")}).size(), 2);
    EXPECT_TRUE(initialResults({QStringLiteral("nothing-like-this")}).isEmpty());
    // A single letter would list the whole vault.
    EXPECT_TRUE(initialResults({QStringLiteral("g")}).isEmpty());
    // A large vault answers a bounded list.
    EXPECT_EQ(initialResults({QStringLiteral("service")}).size(), 50);

    // The unknown id is left out of the answer, not returned as an empty entry, so two ids give
    // one map.
    const QList<QVariantMap> found = metas({s_github.id, QStringLiteral("no-such-id")});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].value(QStringLiteral("id")).toString(), s_github.id);
    EXPECT_EQ(found[0].value(QStringLiteral("name")).toString(), QStringLiteral("GitHub"));
    EXPECT_EQ(found[0].value(QStringLiteral("description")).toString(), QStringLiteral("dev@example.com"));
    EXPECT_EQ(found[0].value(QStringLiteral("gicon")).toString(), QStringLiteral("app.quillo.Quillo"));
    // Goes through every value of the map, so a field added later is covered as well.
    for (const QVariant& value : found[0])
        EXPECT_FALSE(value.toString().contains(codeOf(s_github))) << "a result carries the code";
}

// Covers the limits on what one request may cost. In the last check "github " takes 7 characters,
// so the cut at kMaxQueryLength leaves that many fewer of the 5,000 x's and drops "zzz"
// altogether.
TEST_F(SearchServiceTest, AFloodOfTermsIsCutToAFewDistinctOnes)
{
    // 100,000 copies of one term are one term.
    EXPECT_EQ(initialResults(QStringList(100'000, QStringLiteral("GitHub"))), QStringList{s_github.id});
    // Terms past the first few distinct ones are not looked at: the last one here would exclude everything.
    QStringList many = {
        QStringLiteral("gi"),     QStringLiteral("git"), QStringLiteral("gith"), QStringLiteral("githu"),
        QStringLiteral("github"), QStringLiteral("it"),  QStringLiteral("ith"),  QStringLiteral("ithu"),
        QStringLiteral("ithub"),  QStringLiteral("th"),  QStringLiteral("thu"),  QStringLiteral("thub"),
        QStringLiteral("hu"),     QStringLiteral("hub"), QStringLiteral("ub"),   QStringLiteral("dev")};
    ASSERT_EQ(many.size(), AccountIndex::kMaxTerms);
    // The list now has 17 entries but 16 distinct terms, as "GITHUB" equals "github" when case is
    // ignored.
    many.append(QStringLiteral("GITHUB")); // a repeat still counts once
    EXPECT_EQ(initialResults(many), QStringList{s_github.id});
    // This is the 17th distinct term. Were it looked at, the result would be empty.
    many.append(QStringLiteral("nothing-like-this"));
    EXPECT_EQ(initialResults(many), QStringList{s_github.id});
    // Neither is text past a line's worth.
    EXPECT_EQ(AccountIndex::termsOf(QStringLiteral("github ") + QString(5000, u'x') + QStringLiteral(" zzz")),
              (QStringList{QStringLiteral("github"), QString(AccountIndex::kMaxQueryLength - 7, u'x')}));
}

TEST_F(SearchServiceTest, GnomeSubsearchNarrowsTheResults)
{
    // Holds the ids of both GitLab accounts; the added term "home" must leave one of them.
    const QStringList previous = initialResults({QStringLiteral("gitlab")});
    const QDBusMessage reply =
        gnome(QStringLiteral("GetSubsearchResultSet"),
              {previous, QStringList{QStringLiteral("gitlab"), QStringLiteral("home")}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const QStringList narrowed = reply.arguments().value(0).toStringList();
    ASSERT_EQ(narrowed.size(), 1);
    // The fixture does not keep the id of the home account, so it is identified by exclusion: one
    // GitLab result is left and it is not the work one.
    EXPECT_NE(narrowed[0], s_gitlabWork.id);
}

TEST_F(SearchServiceTest, GnomeActivationCopiesTheCurrentCodeMarkedSecret)
{
    // The timestamp is written 0u because the argument is an unsigned 32-bit integer on the bus; a
    // plain 0 would be sent with another type signature.
    const QDBusMessage reply =
        gnome(QStringLiteral("ActivateResult"), {s_gitlabWork.id, QStringList{QStringLiteral("work")}, 0u});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // Checked without a further wait, so the copy has to be done by the time the reply is in.
    EXPECT_TRUE(clipboardHoldsSecret(codeOf(s_gitlabWork)));
    // Copying a code must not open the app as a side effect.
    EXPECT_EQ(m_launches, 0);
    // The launcher's "more" opens the app.
    ASSERT_EQ(gnome(QStringLiteral("LaunchSearch"), {QStringList{QStringLiteral("git")}, 0u}).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(m_launches, 1);
}

TEST_F(SearchServiceTest, KRunnerMatchesAndRunsWithoutShowingCodes)
{
    const QList<RunnerMatch> found = matches(QStringLiteral("github"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].id, s_github.id);
    EXPECT_EQ(found[0].text, QStringLiteral("GitHub / dev@example.com"));
    EXPECT_EQ(found[0].type, KRunnerRunner::kExactMatch);
    // Text and properties are both looked through, since either one reaches the launcher.
    EXPECT_FALSE(found[0].text.contains(codeOf(s_github)));
    for (const QVariant& value : found[0].properties)
        EXPECT_FALSE(value.toString().contains(codeOf(s_github)));
    // KRunner sends the query as one string, so this also shows that the service splits it into
    // terms.
    EXPECT_EQ(matches(QStringLiteral("gitlab work")).size(), 1);

    // The launcher asks for the actions as well, so the call has to be answered; what it lists is
    // not checked.
    const QDBusMessage actions = runner(QStringLiteral("Actions"), {});
    EXPECT_EQ(actions.type(), QDBusMessage::ReplyMessage) << actions.errorMessage().toStdString();

    // The second argument names an action. An empty one means the plain activation of the match,
    // which copies the code.
    ASSERT_EQ(runner(QStringLiteral("Run"), {s_github.id, QString()}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(clipboardHoldsSecret(codeOf(s_github)));
}

TEST_F(SearchServiceTest, TheVaultIsReadOnlyAndReadAgainAfterAChange)
{
    // Taken before the search, so that the digest afterwards shows whether answering it touched
    // the file.
    const QByteArray before = digestOf(s_store);
    EXPECT_EQ(initialResults({QStringLiteral("github")}).size(), 1);
    EXPECT_TRUE(digestOf(s_store) == before);

    // The app adds an account (a new file renamed over the old one).
    QTemporaryDir dir;
    // A vault of its own, because the shared one must stay as the suite wrote it.
    const QString file = dir.path() + QStringLiteral("/store.json");
    writeVault(file, {account(QStringLiteral("Mastodon"), QStringLiteral("me"))});
    SearchService::Options options;
    options.storeFile = file;
    options.clock = m_clock.clock();
    // Not registered on a bus: the index is used directly, and refresh() is run to its end before
    // each search.
    SearchService local(options);
    ASSERT_TRUE(test::run(local.index().refresh()).ok());
    EXPECT_EQ(local.index().search({QStringLiteral("mastodon")}, 10).size(), 1);
    writeVault(file, {account(QStringLiteral("Codeberg"), QStringLiteral("me"))});
    // The rewritten file has to be noticed before refresh() reads it; the index still holds the
    // Mastodon account here.
    EXPECT_TRUE(local.index().isStale());
    ASSERT_TRUE(test::run(local.index().refresh()).ok());
    EXPECT_EQ(local.index().search({QStringLiteral("codeberg")}, 10).size(), 1);
}

TEST_F(SearchServiceTest, AnOldLayoutIsMigratedInMemoryOnly)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/old.json");
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // In the old layout the account list is JSON text stored as a string value, so the accounts
    // are serialized first and the result is then embedded in the outer object.
    const QString list = accountsToJsonText({account(QStringLiteral("Fastmail"), QStringLiteral("me"))});
    QJsonObject object{{QStringLiteral("accounts_list_v1"), list}};
    old.write(QJsonDocument(object).toJson());
    // Closing writes out what QFile still buffers; a digest taken earlier would miss it.
    old.close();
    const QByteArray before = digestOf(file);
    SearchService::Options options;
    options.storeFile = file;
    SearchService local(options);
    ASSERT_TRUE(test::run(local.index().refresh()).ok());
    EXPECT_EQ(local.index().search({QStringLiteral("fastmail")}, 10).size(), 1);
    // The search above found the account, so the migration took place; an equal digest shows that
    // it was not written back.
    EXPECT_TRUE(digestOf(file) == before);
}

TEST_F(SearchServiceTest, TheProgramIsStartedByTheBusAndEndsWhenIdle)
{
    // For a message to a name nobody owns, the daemon looks here for a service file with that name
    // and runs its Exec line. The program is told to end after 300 ms without work.
    QTemporaryDir services;
    QFile file(services.path() + QStringLiteral("/app.quillo.Quillo.SearchProvider.service"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[D-BUS Service]\nName=app.quillo.Quillo.SearchProvider\nExec=" QUILLO_SEARCH_PROVIDER_PATH
               " --idle-timeout-ms 300\n");
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The program derives its store path from this variable and so finds the suite's vault under
    // quillo/tessaro.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), s_dir->path());
    // A cache directory of its own keeps the run away from the user's cache, and keeps an earlier
    // cache from answering.
    QTemporaryDir cache;
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
    // The offscreen platform lets the program run without a display server, with or without
    // DISPLAY in the test's own environment.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DISPLAY"));
    // The fixture's bus cannot serve here: the service directory and the environment are fixed
    // when the daemon starts.
    test::PrivateBus bus(services.path(), environment);
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection client = bus.connect(QStringLiteral("activating-client"));

    // The first call also has to start the program and read a vault of 10,000 accounts, hence the
    // 20 seconds instead of the default 5.
    const QDBusMessage reply = test::callAndWait(
        client, SearchService::busName(), SearchService::gnomeObjectPath(), kGnomeInterface,
        QStringLiteral("GetInitialResultSet"), {QStringList{QStringLiteral("github")}}, 20'000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(reply.arguments().value(0).toStringList(), QStringList{s_github.id});
    EXPECT_TRUE(client.interface()->isServiceRegistered(SearchService::busName()).value());
    // Nobody asks again: the program ends and gives the name back.
    EXPECT_TRUE(test::waitUntil(
        [&] { return !client.interface()->isServiceRegistered(SearchService::busName()).value(); }, 10'000));
}

// A reader the test holds up: reads of the store wait at the gate while `closed` is set.
struct HeldReader
{
    // Flag and gate are shared pointers because the reader copies them: a read still under way
    // keeps them alive even if this object is gone.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    AccountIndex::Reader reader() const
    {
        // Captures the pointers by value and not `this`. The flag is looked at when a read begins,
        // so setting it later does not stop a read that is past the gate.
        return [closed = closed, gate = gate](const QString& file) {
            if (*closed) gate->acquire();
            return AccountIndex::readStore(file);
        };
    }
    // The flag is cleared first, so reads that begin afterwards pass without the gate. The 100
    // permits then release reads already waiting, each of which takes one.
    void open() const
    {
        *closed = false;
        gate->release(100);
    }
};

TEST(SearchServiceFreshness, ASearchIsAnsweredFromThePreviousReadWhileAChangedVaultIsRead)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/store.json");
    writeVault(file, {account(QStringLiteral("Mastodon"), QStringLiteral("me"))});
    HeldReader held;
    SearchService::Options options;
    options.storeFile = file;
    // The time a search waits for a fresh read before it answers from the previous one; short
    // here, as the read is held back.
    options.freshnessWait = 20ms;
    options.reader = held.reader();
    SearchService service(options);
    QDBusConnection serviceConnection = bus.connect(QStringLiteral("service"));
    ASSERT_TRUE(service.registerOn(serviceConnection));
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    // The 3-second limit turns a search stuck behind the held read into a failed check.
    const auto search = [&](const QString& term) {
        const QDBusMessage reply = test::callAndWait(
            client, SearchService::busName(), SearchService::gnomeObjectPath(), kGnomeInterface,
            QStringLiteral("GetInitialResultSet"), {QStringList{term}}, 3000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).toStringList();
    };
    // Nothing read yet: the first search waits for the read.
    EXPECT_EQ(search(QStringLiteral("mastodon")).size(), 1);

    *held.closed = true;
    // The new vault has this account in place of the Mastodon one, so a hit for "mastodon" can
    // only come from the earlier read.
    const Account added = account(QStringLiteral("Codeberg"), QStringLiteral("me"));
    writeVault(file, {added});
    // The read of the changed vault cannot finish, yet the search is answered from the previous one.
    EXPECT_EQ(search(QStringLiteral("mastodon")).size(), 1);
    EXPECT_TRUE(search(QStringLiteral("codeberg")).isEmpty());
    // Shows that the read had begun and was still waiting while both searches were answered.
    EXPECT_TRUE(service.index().isRefreshing());

    held.open();
    // The read ends on its own schedule, so the test waits for it before it expects the new
    // account.
    EXPECT_TRUE(test::waitUntil([&] { return !service.index().isRefreshing(); }));
    EXPECT_EQ(search(QStringLiteral("codeberg")), QStringList{added.id});
}

TEST(SearchServiceCache, TheNextStartSearchesTheCachedNamesBeforeTheVaultIsRead)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/store.json");
    // The two directories in this path do not exist yet; writing the cache has to create them.
    const QString cacheFile = dir.path() + QStringLiteral("/cache/quillo/search-index");
    const Account only = account(QStringLiteral("Proton"), QStringLiteral("me@example.org"),
                                 QStringLiteral("GEZDGNBVGY3TQOJQ"));
    writeVault(file, {only});
    SearchService::Options options;
    options.storeFile = file;
    options.cacheFile = cacheFile;
    {
        // The block ends this service, so the next one has nothing to start from but the files.
        SearchService first(options);
        ASSERT_TRUE(test::run(first.index().refresh()).ok());
    }
    // Issuers and names only, owner-only.
    QFile cache(cacheFile);
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    const QByteArray bytes = cache.readAll();
    // The secret is looked for as plain text and, on the next line, as hex digits, so a simple
    // re-encoding would be caught too.
    EXPECT_FALSE(bytes.contains("GEZDGNBVGY3TQOJQ"));
    EXPECT_FALSE(bytes.contains(QStringLiteral("GEZDGNBVGY3TQOJQ").toUtf8().toHex()));
    // The word struct is needed because stat is also the name of the function called below; the
    // empty braces zero the fields.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(cacheFile).constData(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
    // owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // With the gate closed, no read of the vault can finish, so names found by the next service
    // must come from the cache.
    HeldReader held;
    *held.closed = true;
    options.reader = held.reader();
    {
        SearchService next(options);
        // The vault has not changed since the cache was written, so its names count as current
        // although this service has not read the vault.
        EXPECT_TRUE(next.index().namesAreCurrent());
        EXPECT_EQ(next.index().search({QStringLiteral("proton")}, 10), QStringList{only.id});
        EXPECT_EQ(next.index().names(only.id)->name, QStringLiteral("me@example.org"));
        // The code needs the vault itself.
        EXPECT_FALSE(next.index().account(only.id).has_value());
        // The gate has to open before refresh() is run, or the test would wait for a read that
        // cannot end.
        held.open();
        ASSERT_TRUE(test::run(next.index().refresh()).ok());
        ASSERT_TRUE(next.index().account(only.id).has_value());
        // Compared inside EXPECT_TRUE, so a failure does not print the secret as EXPECT_EQ would.
        EXPECT_TRUE(next.index().account(only.id)->secret == only.secret);
    }

    // A vault changed while no service ran: the cached names are not current (they answer only while
    // the new read is under way).
    writeVault(file, {account(QStringLiteral("Codeberg"), QStringLiteral("me"))});
    // Back to the ordinary reader, since nothing is held up from here on.
    options.reader = &AccountIndex::readStore;
    {
        SearchService later(options);
        // The old names are loaded but marked as out of date, which separates having names from
        // having current ones.
        EXPECT_TRUE(later.index().hasNames());
        EXPECT_FALSE(later.index().namesAreCurrent());
    }
    // A cache of another store is not used.
    options.storeFile = dir.path() + QStringLiteral("/other.json");
    // The same cache file is offered with a different store path, and that alone must make it
    // unusable.
    SearchService other(options);
    EXPECT_FALSE(other.index().hasNames());
}

// A cache planted beside ours (a link to a file with the store's stamp, or a file others may write) could
// list names the vault does not have: only a private regular file of this user is read.
TEST(SearchServiceCache, OnlyAPrivateFileOfThisUserIsTrusted)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/store.json");
    const QString cacheFile = dir.path() + QStringLiteral("/cache/quillo/search-index");
    writeVault(file, {account(QStringLiteral("Proton"), QStringLiteral("me@example.org"))});
    SearchService::Options options;
    options.storeFile = file;
    options.cacheFile = cacheFile;
    {
        SearchService first(options);
        ASSERT_TRUE(test::run(first.index().refresh()).ok());
    }
    // Without a cache file the refusals below would pass for the wrong reason.
    ASSERT_TRUE(QFileInfo(cacheFile).isFile());
    // Asked before the event loop runs: the vault's own read (on a worker) cannot have been adopted yet,
    // so only the cache can have given names.
    const auto trusted = [&options] {
        // Each question needs a new service, because the cache is taken up during construction.
        SearchService next(options);
        return next.index().hasNames();
    };
    EXPECT_TRUE(trusted()); // the file as written is used

    const QString planted = dir.path() + QStringLiteral("/planted");
    // The genuine file is moved aside and linked back, so its content stays valid and the link is
    // the sole reason for a refusal.
    ASSERT_TRUE(QFile::rename(cacheFile, planted));
    ASSERT_TRUE(QFile::link(planted, cacheFile));
    EXPECT_FALSE(trusted()) << "through a link";

    ASSERT_TRUE(QFile::remove(cacheFile));
    ASSERT_TRUE(QFile::rename(planted, cacheFile));
    // The same file is back in its place; mode 0644 also lets the group and others read it.
    ASSERT_EQ(::chmod(QFile::encodeName(cacheFile).constData(), 0644), 0);
    EXPECT_FALSE(trusted()) << "readable and writable by others";
    // With 0600 restored the file is accepted again, so the mode alone made the difference.
    ASSERT_EQ(::chmod(QFile::encodeName(cacheFile).constData(), 0600), 0);
    EXPECT_TRUE(trusted());
}

TEST(SearchServiceIdle, EndsWhenIdleButNotWhileACopiedCodeIsHeld)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/store.json");
    const Account only = account(QStringLiteral("Proton"), QStringLiteral("me"));
    writeVault(file, {only});
    SearchService::Options options;
    options.storeFile = file;
    options.idleTimeout = 30ms;
    SearchService service(options);
    // Created before the event loop runs, so the first idle signal cannot be missed.
    QSignalSpy idle(&service, &SearchService::idle);
    ASSERT_TRUE(idle.wait(2000));

    // Copying a code needs the secret, so the vault is read first.
    ASSERT_TRUE(test::run(service.index().refresh()).ok());
    ASSERT_TRUE(service.copyCode(only.id));
    // The idle time passes while the code is on the clipboard: the process must stay to clear it.
    QTest::qWait(100);
    EXPECT_EQ(idle.count(), 1);
    // Once the clipboard holds something else there is nothing left to clear.
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's text"));
    // No event loop runs in between, so the signal has to come from the clipboard change itself
    // and not from another timeout.
    EXPECT_EQ(idle.count(), 2);
    // Ending must leave alone what the user has copied since.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the user's text"));
}

} // namespace

// ---- A sealed store ----

// The keyring as the search service sees it: hands out the key it was given, and counts the asks.
class FakeKeyStore : public KeyStore
{
public:
    // A null key stands for a keyring without an entry. Both pointers are borrowed and must
    // outlive this object.
    explicit FakeKeyStore(const crypto::SecretBytes* key, int* asks) : m_key(key), m_asks(asks) {}
    QCoro::Task<Result> get(QString) override
    {
        ++*m_asks;
        Result result;
        result.status = m_key ? Status::ok : Status::notFound;
        // Hands out a copy, so the same key can be given again on the next ask.
        if (m_key) result.secret = m_key->copy();
        co_return result;
    }
    QCoro::Task<Result> put(QString, QString, crypto::SecretBytes) override { co_return Result{}; }
    QCoro::Task<Result> remove(QString) override { co_return Result{}; }

private:
    const crypto::SecretBytes* m_key;
    int* m_asks;
};

// Each test gets a sealed vault with a leftover cache of names from when it was plain. The store
// can be opened by password or by keyringKey, and start() decides whether the service's keyring
// holds that key.
class SealedSearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_bus.isRunning()) GTEST_SKIP() << "dbus-daemon is not available";
        QGuiApplication::clipboard()->clear();
        file = dir.path() + QStringLiteral("/store.json");
        cacheFile = dir.path() + QStringLiteral("/cache/quillo/search-index");
        writeVault(file, {proton});
        // A cache of the names from before the store was sealed.
        {
            SearchService::Options plain;
            plain.storeFile = file;
            plain.cacheFile = cacheFile;
            SearchService first(plain);
            ASSERT_TRUE(test::run(first.index().refresh()).ok());
        }
        // The tests later expect this file to disappear, which means something only if it was
        // there.
        ASSERT_TRUE(QFileInfo(cacheFile).isFile());
        LocalStore store(LocalStore::StoreFile{file}, &VaultRepository::migrateVaults);
        // A low key derivation cost keeps the test fast. It has to be set before
        // preparePasswordSlot() is given store.kdfCost().
        store.setKdfCost({1, 64 * 1024});
        // The document is read first, so that sealing works on the vault just written.
        ASSERT_TRUE(test::run(store.readDocument()).ok());
        store.protect(preparePasswordSlot("search test password", store.kdfCost()));
        // The second slot takes the key that FakeKeyStore can hand out, which allows opening the
        // store without the password.
        store.addKeyringSlot(keyringKey);
    }

    // Pass nullptr for a keyring without the key. The callbacks use this fixture's counters, so
    // the returned service must not outlive the test.
    std::unique_ptr<SearchService> start(const crypto::SecretBytes* key)
    {
        SearchService::Options options;
        options.storeFile = file;
        options.cacheFile = cacheFile;
        options.launchApp = [this] { ++launches; };
        options.keyStore = [this, key] { return std::make_unique<FakeKeyStore>(key, &asks); };
        auto service = std::make_unique<SearchService>(options);
        // The counter keeps the connection names distinct, since connecting under a name in use
        // returns the existing connection. The first start gives "service1" and "client1".
        m_serviceConnection = m_bus.connect(QStringLiteral("service%1").arg(++m_connections));
        EXPECT_TRUE(service->registerOn(m_serviceConnection));
        m_client = m_bus.connect(QStringLiteral("client%1").arg(m_connections));
        return service;
    }
    QDBusMessage gnome(const QString& method, const QVariantList& arguments)
    {
        return test::callAndWait(m_client, SearchService::busName(), SearchService::gnomeObjectPath(),
                                 kGnomeInterface, method, arguments);
    }

    QTemporaryDir dir;
    QString file;
    QString cacheFile;
    const Account proton = account(QStringLiteral("Proton"), QStringLiteral("me@example.org"));
    const crypto::SecretBytes keyringKey = crypto::randomSecret(crypto::kKeyBytes);
    int launches = 0;
    int asks = 0;
    test::PrivateBus m_bus;
    int m_connections = 0;
    QDBusConnection m_serviceConnection{QString()};
    QDBusConnection m_client{QString()};
};

TEST_F(SealedSearchTest, WithoutTheKeyringOneLockedResultOpensTheApp)
{
    // The fake keyring answers notFound, and the search service is not given the password.
    const std::unique_ptr<SearchService> service = start(nullptr);
    // Nothing from the old cache, nothing of the vault: one result that says so.
    const QDBusMessage found =
        gnome(QStringLiteral("GetInitialResultSet"), {QStringList{QStringLiteral("proton")}});
    ASSERT_EQ(found.type(), QDBusMessage::ReplyMessage) << found.errorMessage().toStdString();
    const QStringList ids = found.arguments().value(0).toStringList();
    // The old cache would have matched "proton", so this also shows that it was not consulted for
    // the answer.
    ASSERT_EQ(ids, QStringList{SearchService::lockedResultId()});
    const QDBusMessage metas = gnome(QStringLiteral("GetResultMetas"), {ids});
    const auto list = qdbus_cast<QList<QVariantMap>>(metas.arguments().value(0));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].value(QStringLiteral("name")).toString(), QStringLiteral("Quillo 已锁定"));
    // The reply is not looked at; the launch count and the empty clipboard below show what the
    // activation did.
    gnome(QStringLiteral("ActivateResult"), {ids[0], QStringList{}, 0u});
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    // Three calls were made but the keyring was asked once, so a missing key does not lead to a
    // new ask per call.
    EXPECT_EQ(asks, 1);
    // The names of the sealed vault are not left in the cache.
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(cacheFile); }));
}

TEST_F(SealedSearchTest, WithTheKeyringItSearchesAsAlwaysAndCachesNoNames)
{
    const std::unique_ptr<SearchService> service = start(&keyringKey);
    const QDBusMessage found =
        gnome(QStringLiteral("GetInitialResultSet"), {QStringList{QStringLiteral("proton")}});
    ASSERT_EQ(found.type(), QDBusMessage::ReplyMessage) << found.errorMessage().toStdString();
    EXPECT_EQ(found.arguments().value(0).toStringList(), QStringList{proton.id});
    // The secret can be had too, so the vault itself was opened and the hit did not rest on the
    // old cached names.
    EXPECT_TRUE(service->index().account(proton.id).has_value());
    // The cache of a sealed vault goes even when the keyring can open it. Its removal may come
    // after the reply, hence the wait.
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(cacheFile); }));
}
