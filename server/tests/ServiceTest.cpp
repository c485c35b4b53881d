// The service logic without HTTP: time-dependent rules with an injected clock, and what is stored at rest.
#include "Service.h"

#include "Config.h"
#include "Crypto.h"
#include "EmailSender.h"
#include "FakeSmtpRelay.h"
#include "Repository.h"
#include "ServerKey.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace quillo::server;
using nlohmann::json;

namespace {

// Keeps each message in memory instead of mailing it. The lock is needed because the service can
// send from its background work while the test thread reads.
class CapturingSender final : public EmailSender
{
public:
    void send(const EmailMessage& m) override
    {
        std::lock_guard lock(mutex);
        sent.push_back(m);
    }
    // Looks at the newest message only. The result is empty when nothing was sent or when that
    // message carries no code.
    std::string lastCode()
    {
        std::lock_guard lock(mutex);
        std::smatch m;
        static const std::regex code("是 ([0-9]{6})");
        if (sent.empty() || !std::regex_search(sent.back().body, m, code)) return {};
        return m[1];
    }
    std::mutex mutex;
    std::vector<EmailMessage> sent;
};

// A fresh directory per object, removed with everything in it; mkdtemp replaces the X characters
// in place.
struct TempDir
{
    TempDir()
    {
        char tmpl[] = "/tmp/quillo-server-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Drives a real Service over a real SQLite file, with only the mail and the clock replaced. The
// clock lambda reads the member now, so a test moves time by adding seconds to it. Tests that
// change config build a new Service over the same repository, which keeps users, codes and tokens.
class ServiceTest : public ::testing::Test
{
protected:
    ServiceTest()
    {
        initCrypto();
        config.testPasswordCost = true;
        repo = openSqliteRepository(dir.path + "/db.sqlite3", 2);
        service = std::make_unique<Service>(config, *repo, mail, key, [this] { return now; });
    }

    // A null body is sent as an empty string, not as the JSON text "null". Every request carries
    // the same client address, so whatever is limited per address adds up over a test.
    Response call(const char* method, const char* target, const json& body = nullptr,
                  const std::string& token = {})
    {
        Request r;
        r.method = method;
        r.target = target;
        r.body = body.is_null() ? std::string() : body.dump();
        r.authorization = token.empty() ? std::string() : "Bearer " + token;
        r.clientAddress = "127.0.0.1";
        return service->handle(r);
    }
    static json parsed(const Response& r) { return json::parse(r.body); }

    // Registers with the fixed password-1 and returns the mailed code. It uses EXPECT because
    // ASSERT macros only work in functions returning void.
    std::string registered(const std::string& email)
    {
        EXPECT_EQ(call("POST", "/api/auth/register", {{"email", email}, {"password", "password-1"}}).status,
                  200);
        return mail.lastCode();
    }
    // Registers, verifies and returns the access token, or an empty one if the answer has none. In
    // a fresh database the first user signed in this way has id 1 and the second id 2, which some
    // tests rely on.
    std::string signedIn(const std::string& email)
    {
        const std::string code = registered(email);
        const Response r = call("POST", "/api/auth/verify-email",
                                {{"email", email}, {"password", "password-1"}, {"verification_code", code}});
        EXPECT_EQ(r.status, 200);
        return parsed(r).value("access_token", "");
    }

    // Members are destroyed from the bottom up: the service goes before the repository, mail and
    // key it was given, and the directory goes last, after the database is closed.
    TempDir dir;
    Config config;
    int64_t now = 1'800'000'000;
    std::string key = std::string(32, '\x2a');
    CapturingSender mail;
    std::unique_ptr<Repository> repo;
    std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, AVerificationCodeExpiresAfterItsLifetime)
{
    const std::string code = registered("a@example.com");
    // Lands exactly on the end of the lifetime, so this pins the boundary: a code as old as
    // codeTtlSeconds is already expired.
    now += config.codeTtlSeconds;
    const Response r =
        call("POST", "/api/auth/verify-email",
             {{"email", "a@example.com"}, {"password", "password-1"}, {"verification_code", code}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["detail"]["code"], "invalid_code");
}

TEST_F(ServiceTest, TooManyWrongCodesBurnTheCodeEvenForTheRightOne)
{
    // All guesses come from one address. A high address limit lets the limit per code strike
    // first, which is the one under test.
    config.addressFailuresPer15Min = 100;
    service = std::make_unique<Service>(config, *repo, mail, key, [this] { return now; });
    const std::string code = registered("b@example.com");
    // The guess must differ from the real code: if that happens to be 111111, 222222 is used
    // instead.
    const std::string wrong = code == "111111" ? "222222" : "111111";
    for (int i = 0; i < config.codeMaxAttempts; ++i)
        call("POST", "/api/auth/verify-email",
             {{"email", "b@example.com"}, {"password", "password-1"}, {"verification_code", wrong}});
    // The right code now comes after codeMaxAttempts wrong ones and must be refused as well.
    const Response r =
        call("POST", "/api/auth/verify-email",
             {{"email", "b@example.com"}, {"password", "password-1"}, {"verification_code", code}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["detail"]["code"], "too_many_attempts");
}

// The second registration uses another password, and verifying with that one shows that it
// replaced the first.
TEST_F(ServiceTest, AnExpiredPendingRegistrationMayBeRegisteredAfresh)
{
    registered("g@example.com");
    now += config.codeTtlSeconds;
    ASSERT_EQ(
        call("POST", "/api/auth/register", {{"email", "g@example.com"}, {"password", "password-2"}}).status,
        200);
    const Response r = call(
        "POST", "/api/auth/verify-email",
        {{"email", "g@example.com"}, {"password", "password-2"}, {"verification_code", mail.lastCode()}});
    EXPECT_EQ(r.status, 200);
}

TEST_F(ServiceTest, ResendWaitsForTheDelayThenSendsANewCode)
{
    registered("c@example.com");
    const json body{{"email", "c@example.com"}, {"password", "password-1"}};
    const Response early = call("POST", "/api/auth/resend-verification", body);
    EXPECT_EQ(early.status, 429);
    // The clock has not moved since registration, so the whole delay is still to wait.
    EXPECT_EQ(parsed(early)["detail"]["retry_after_seconds"], config.codeResendSeconds);
    now += config.codeResendSeconds;
    const Response later = call("POST", "/api/auth/resend-verification", body);
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(parsed(later)["code_sent"], true);
    // One mail from the registration and one from the later resend; the refused request sent none.
    EXPECT_EQ(mail.sent.size(), 2u);
}

TEST_F(ServiceTest, TestDeploymentSwitchPutsTheResetCodeInTheAnswer)
{
    signedIn("d@example.com");
    const Response off = call("POST", "/api/auth/forgot-password", {{"email", "d@example.com"}});
    EXPECT_FALSE(parsed(off).contains("reset_code"));
    // The first reset mail must be out before going on, otherwise it could arrive after the second
    // and lastCode() would return the wrong code.
    service->waitForBackgroundWork();
    config.testDeployment = true;
    service = std::make_unique<Service>(config, *repo, mail, key, [this] { return now; });
    // Moves past the resend delay so that the second request gets a code of its own.
    now += config.codeResendSeconds;
    const Response on = call("POST", "/api/auth/forgot-password", {{"email", "d@example.com"}});
    ASSERT_EQ(on.status, 200);
    EXPECT_TRUE(parsed(on)["reset_code"] == mail.lastCode());
}

// A relay that refuses every message.
class FailingSender final : public EmailSender
{
public:
    void send(const EmailMessage&) override { throw std::runtime_error("relay down"); }
};

// The answer must not reveal whether an address is registered, so status and body are compared
// between a known and an unknown one. The mail error happens in background work and must not show
// in the answer either.
TEST_F(ServiceTest, ForgotPasswordAnswersAlikeForEveryAddressEvenWhenMailFails)
{
    signedIn("h@example.com");
    // Local to this test while service belongs to the fixture, so the service using it has to be
    // replaced before the test returns.
    FailingSender failing;
    service = std::make_unique<Service>(config, *repo, failing, key, [this] { return now; });
    const Response known = call("POST", "/api/auth/forgot-password", {{"email", "h@example.com"}});
    const Response unknown = call("POST", "/api/auth/forgot-password", {{"email", "nobody@example.com"}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.status, unknown.status);
    EXPECT_EQ(known.body, unknown.body);
    // Background work still holds the failing sender; it has to finish before the service is
    // replaced.
    service->waitForBackgroundWork();

    // With a working relay the code arrives, after the answer.
    service = std::make_unique<Service>(config, *repo, mail, key, [this] { return now; });
    // Steps over the resend delay that the request with the failing relay may have started.
    now += config.codeResendSeconds;
    // Drops the registration mail, whose code would otherwise satisfy the check below without any
    // reset mail.
    mail.sent.clear();
    ASSERT_EQ(call("POST", "/api/auth/forgot-password", {{"email", "h@example.com"}}).status, 200);
    service->waitForBackgroundWork();
    EXPECT_EQ(mail.lastCode().size(), 6u);
}

TEST_F(ServiceTest, SecretsAndTokensAreNotStoredInTheClear)
{
    const std::string token = signedIn("e@example.com");
    const std::string secret = "JBSWY3DPEHPK3PXPSECRETVALUE";
    ASSERT_EQ(call("POST", "/api/accounts", {{"id", "x"}, {"secret", secret}}, token).status, 200);

    // Reads the database file directly, past the repository, to see the columns as they are
    // stored.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/db.sqlite3").c_str(), &db), SQLITE_OK);
    std::string everything;
    for (const char* sql : {"SELECT sealed FROM accounts", "SELECT token_hash FROM tokens",
                            "SELECT code_hash FROM codes", "SELECT password_hash FROM users"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        // The "|" after each value keeps a match from running across two columns or rows.
        while (sqlite3_step(st) == SQLITE_ROW)
            everything += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string("|");
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    EXPECT_EQ(everything.find(secret), std::string::npos);
    // Sealed records are stored as hex, so a secret that was only encoded would escape the plain
    // search above.
    EXPECT_EQ(everything.find(toHex(secret)), std::string::npos);
    EXPECT_EQ(everything.find(token), std::string::npos);
    // The two positive checks prove that the queries returned rows; with empty results the "not
    // found" checks above would pass without testing anything.
    EXPECT_NE(everything.find(sha256Hex(token)), std::string::npos);
    EXPECT_NE(everything.find("$argon2id$"), std::string::npos);
    // And the sealed record opens only with the key.
    const auto stored = repo->listAccounts(1);
    // User 1 is the only user of this fresh database.
    ASSERT_EQ(stored.size(), 1u);
    // With two string arguments this is the decrypting open() of the crypto code, not the system
    // call. A wrong key must raise an error rather than return garbage.
    EXPECT_THROW(open(std::string(32, 'x'), fromHex(stored[0].sealed)), std::runtime_error);
}

TEST_F(ServiceTest, ARecordThatDoesNotOpenIsLeftOutOfTheList)
{
    const std::string token = signedIn("f@example.com");
    for (const char* id : {"a", "b", "c"})
        ASSERT_EQ(call("POST", "/api/accounts", {{"id", id}, {"secret", "JBSWY3DP"}}, token).status, 200);
    // "b" as another server key would have sealed it.
    repo->upsertAccount(1, {"b", toHex(seal(std::string(32, 'x'), R"({"id":"b","secret":"JBSWY3DP"})"))},
                        now);
    // One unreadable record must neither fail the request nor hide its neighbours: the answer is
    // 200 with "a" and "c".
    const Response r = call("GET", "/api/accounts", nullptr, token);
    ASSERT_EQ(r.status, 200);
    const json list = parsed(r);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "a");
    EXPECT_EQ(list[1]["id"], "c");
}

// Both limits are set to 2 so that the third report already pushes one out. User id 0 in
// findDevice() stands for a report sent without sign-in.
TEST_F(ServiceTest, DeviceReportsKeepKnownMembersAndAreBoundedPerInstallationAndAddress)
{
    config.maxReportsPerInstallation = 2;
    config.maxAnonymousInstallationsPerAddress = 2;
    service = std::make_unique<Service>(config, *repo, mail, key, [this] { return now; });
    // Sends one report and returns the status. The clock advances by a second each time, so
    // "latest" is never a tie.
    const auto report = [&](const std::string& installation, const std::string& address,
                            const std::string& token = {}) {
        Request r;
        r.method = "PUT";
        r.target = "/api/devices/current";
        r.body = json{{"installation_id", installation},
                      {"hostname", "desk"},
                      {"junk", std::string(1000, 'j')},
                      {"hardware_info", {{"architecture", "x86_64"}, {"junk", 1}}}}
                     .dump();
        r.authorization = token.empty() ? std::string() : "Bearer " + token;
        r.clientAddress = address;
        ++now;
        return service->handle(r).status;
    };
    ASSERT_EQ(report("i1", "10.0.0.1"), 200);
    const auto stored = repo->findDevice(0, "i1");
    ASSERT_TRUE(stored);
    // Sealed with the server key like the accounts: nothing of the report is readable at rest.
    EXPECT_EQ(stored->find("desk"), std::string::npos);
    // Both junk members are gone, the one at the top level and the one inside hardware_info, while
    // the known ones keep their values.
    EXPECT_EQ(json::parse(open(key, fromHex(*stored))),
              (json{{"installation_id", "i1"},
                    {"hostname", "desk"},
                    {"hardware_info", {{"architecture", "x86_64"}}}}));

    // Without sign-in: the two latest installations of one address are kept.
    ASSERT_EQ(report("i2", "10.0.0.1"), 200);
    ASSERT_EQ(report("i3", "10.0.0.1"), 200);
    ASSERT_EQ(report("i4", "10.0.0.2"), 200);
    EXPECT_FALSE(repo->findDevice(0, "i1"));
    EXPECT_TRUE(repo->findDevice(0, "i2"));
    EXPECT_TRUE(repo->findDevice(0, "i3"));
    EXPECT_TRUE(repo->findDevice(0, "i4"));

    // One installation id: its two latest reports are kept, whoever sent them.
    const std::string mei = signedIn("mei@example.com"), lan = signedIn("lan@example.com");
    ASSERT_EQ(report("i4", "10.0.0.3", mei), 200);
    ASSERT_EQ(report("i4", "10.0.0.3", lan), 200);
    // i4 now has three reports: without sign-in, from mei and from lan. With a limit of two the
    // oldest goes, which is the one without sign-in.
    EXPECT_FALSE(repo->findDevice(0, "i4"));
    EXPECT_TRUE(repo->findDevice(1, "i4"));
    EXPECT_TRUE(repo->findDevice(2, "i4"));
}

// A token stays good while it is used within every idle period (its use slides the expiry) and is refused
// once unused for longer.
TEST_F(ServiceTest, TokensExpireAfterTheIdleTimeAndSlideWithUse)
{
    const std::string token = signedIn("slide@example.com");
    constexpr int64_t kDay = 86400;
    // after is the time since the previous step, not since sign-in.
    struct Step
    {
        int64_t after;
        int status;
    };
    // The second step is 178 days after sign-in and passes only because the first use moved the
    // expiry. The third follows 91 unused days and is refused, so the idle time lies between 89
    // and 91 days.
    for (const Step& step : {Step{89 * kDay, 200}, Step{89 * kDay, 200}, Step{91 * kDay, 401}}) {
        now += step.after;
        SCOPED_TRACE(step.after);
        EXPECT_EQ(call("GET", "/api/accounts", nullptr, token).status, step.status);
        // A writing request must follow the same rule as a reading one.
        EXPECT_EQ(call("POST", "/api/accounts", {{"id", "x"}, {"secret", "JBSWY3DP"}}, token).status,
                  step.status);
    }
    // A new sign-in works, and removes the expired token from the table.
    const Response again =
        call("POST", "/api/auth/login", {{"email", "slide@example.com"}, {"password", "password-1"}});
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(call("GET", "/api/accounts", nullptr, parsed(again).value("access_token", "")).status, 200);
    // The lookup is made as of 92 days ago, a day before the last accepted use, when the token was
    // still good. Finding nothing therefore means that the row is gone, not merely expired.
    EXPECT_FALSE(repo->userOfToken(sha256Hex(token), now - 92 * kDay));
}

// Records from before: addresses stored in another form become their normal form unless another user has
// it already, and device reports stored in the clear are sealed.
TEST_F(ServiceTest, StoredAddressesAndClearReportsAreBroughtToTheCurrentForm)
{
    // Users are created straight through the repository, because the service would normalise the
    // addresses on the way in.
    const std::string hash = hashPassword("password-1", PasswordCost::test());
    const int64_t wide = repo->createUser("\uff4d\uff45\uff49@example.com", hash, now); // full-width "mei"
    const int64_t plain = repo->createUser("lan@example.com", hash, now);
    // Ends in a no-break space. Its normal form is already taken by the user above, so the upgrade
    // may not rename it.
    const int64_t lookalike = repo->createUser("lan@example.com\u00a0", hash, now);
    repo->putDevice(0, "old", R"({"installation_id":"old","hostname":"desk"})", "10.0.0.1", now, {});

    upgradeStoredRecords(*repo, key);

    // The id is compared as well, so the record must have been renamed, not replaced by a new
    // user.
    EXPECT_EQ(repo->findUser("mei@example.com")->id, wide);
    EXPECT_EQ(repo->findUser("lan@example.com")->id, plain);
    EXPECT_EQ(repo->findUserById(lookalike)->email, "lan@example.com\u00a0"); // left as it was
    const auto report = repo->findDevice(0, "old");
    ASSERT_TRUE(report);
    EXPECT_EQ(json::parse(open(key, fromHex(*report)))["hostname"], "desk");
    // The full-width user signs in with the plain address.
    EXPECT_EQ(
        call("POST", "/api/auth/login", {{"email", "MEI@example.com"}, {"password", "password-1"}}).status,
        403); // known (not verified yet), not 401
}

TEST(EmailForm, LookalikesShareOneForm)
{
    struct Case
    {
        const char* typed;
        const char* stored;
    };
    // Case, full-width letters, surrounding spaces and zero-width characters disappear, but
    // accents stay: "méi" is a different address from "mei". The last two rows show that a
    // composed and a combining accent give the same stored text.
    const Case cases[] = {
        {"Mei@Example.com", "mei@example.com"},
        {"\u00a0mei@example.com\u3000", "mei@example.com"},
        {"\uff2d\uff45\uff49@\uff45xample.com", "mei@example.com"},
        {"\u200bmei@example.com\ufeff", "mei@example.com"},
        {"m\u00e9i@example.com", "m\u00e9i@example.com"},
        {"me\u0301i@example.com", "m\u00e9i@example.com"}, // composed
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalEmailAddress(c.typed), c.stored) << c.typed;
}

// Counts the syncs SQLite asks of its files: a wrapper around the default file system layer that only
// replaces xSync. The database file and its journals use different method tables, so each table gets
// its own counting copy (the files keep the default layer's own methods otherwise).
namespace counting_vfs {
std::atomic<int> syncs{0};
// Null until install() has run, which also makes it the marker for "already installed".
sqlite3_vfs* real = nullptr;
sqlite3_vfs wrapper;
constexpr int kTables = 8;
// originals[i] and counted[i] belong together; a null entry marks a free slot. Slots fill from the
// front and are never released.
std::array<const sqlite3_io_methods*, kTables> originals{};
std::array<sqlite3_io_methods, kTables> counted{};
std::mutex tablesMutex;

// The file points at one of the counting copies, and that copy's index gives the table holding the
// real xSync. A file that matches none gets an error, so a sync that was never carried out is not
// reported as done.
int countedSync(sqlite3_file* file, int flags)
{
    ++syncs;
    for (int i = 0; i < kTables; ++i)
        if (file->pMethods == &counted[i]) return originals[i]->xSync(file, flags);
    return SQLITE_IOERR_FSYNC;
}

// Lets the default layer open the file, then points the file at the counting copy of its method
// table. The first file's table takes slot 0, a journal with another table takes slot 1, and
// further files with a known table reuse its slot.
int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    // The real layer is passed its own object, not the wrapper.
    const int rc = real->xOpen(real, name, file, flags, outFlags);
    if (rc != SQLITE_OK || !file->pMethods) return rc;
    // Connections may open files from several threads, and two of them must not claim the same
    // slot.
    const std::lock_guard lock(tablesMutex);
    for (int i = 0; i < kTables; ++i) {
        if (!originals[i]) {
            originals[i] = file->pMethods;
            // The whole table is copied before xSync is replaced, so reads, writes and locks go on
            // as before.
            counted[i] = *file->pMethods;
            counted[i].xSync = countedSync;
        }
        if (originals[i] == file->pMethods) {
            file->pMethods = &counted[i];
            return rc;
        }
    }
    // With all slots taken by other tables the file still works with its own methods, but its
    // syncs are not counted.
    return rc;
}

// Can be called more than once; a second run would find the wrapper itself as the default and make
// it call itself.
void install()
{
    if (real) return;
    real = sqlite3_vfs_find(nullptr);
    // Copying the default layer keeps its settings, among them the file object size SQLite
    // allocates for xOpen.
    wrapper = *real;
    wrapper.zName = "counting";
    wrapper.pNext = nullptr;
    wrapper.xOpen = openFile;
    // The 1 makes it the default for the whole process, so databases opened later go through it
    // without naming it. SQLite keeps the pointer, hence the static wrapper.
    sqlite3_vfs_register(&wrapper, 1);
}
} // namespace counting_vfs

TEST(SqliteDurability, EveryCommitReachesTheDiskBeforeItIsAnswered)
{
    counting_vfs::install();
    TempDir dir;
    auto repository = openSqliteRepository(dir.path + "/durable.sqlite3", 1);
    // Taken after opening, because setting up the database may sync too and would hide a commit
    // that does not.
    const int before = counting_vfs::syncs;
    repository->createUser("a@example.com", "hash", 1);
    // Checked as soon as createUser() returns: at least one sync must have happened by then.
    EXPECT_GT(counting_vfs::syncs - before, 0);
}

TEST(ServerKey, IsCreatedOwnerOnlyOnceAndRefusedWhenOthersMayReadIt)
{
    initCrypto();
    TempDir dir;
    const std::string path = dir.path + "/server.key";
    // With no key text given and no file present, the key is created and written to path.
    const std::string first = loadOrCreateServerKey("", path);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second call must return the stored key; a fresh one could not open anything sealed
    // before.
    EXPECT_TRUE(loadOrCreateServerKey("", path) == first);
    ::chmod(path.c_str(), 0640);
    // Mode 0640 lets the group read the file, which is enough to refuse it.
    EXPECT_THROW(loadOrCreateServerKey("", path), std::runtime_error);
    EXPECT_THROW(loadOrCreateServerKey("abcd", path), std::runtime_error);
    // 64 hex digits give 32 bytes. The file still has mode 0640 here, so this also shows that a
    // key given as text is used without the file being consulted.
    EXPECT_EQ(loadOrCreateServerKey(std::string(64, 'a'), path).size(), 32u);
}

TEST(Outbox, WritesOneOwnerOnlyFilePerMessage)
{
    TempDir dir;
    auto sender = makeOutboxSender(dir.path + "/outbox");
    sender->send({"mei@example.com", "Subject", "你的验证码是 123456"});
    sender->send({"lan@example.com", "Subject", "你的验证码是 654321"});
    std::vector<std::filesystem::path> files;
    // The directory is listed in no particular order, so the files are told apart by their content
    // below.
    for (const auto& e : std::filesystem::directory_iterator(dir.path + "/outbox"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(f);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The recipient found in the file decides which code it must hold, so a mix-up of the two
        // messages fails.
        EXPECT_TRUE(text.find("To: mei@example.com") != std::string::npos
                        ? text.find("123456") != std::string::npos
                        : text.find("654321") != std::string::npos);
    }
    // A line break in the address would add a header of its own to the message, here a Bcc, so
    // sending must throw.
    EXPECT_THROW(sender->send({"x@example.com\r\nBcc: y@example.com", "S", "B"}), std::runtime_error);
}

TEST(ConfigTest, CommandLineBeatsEnvironmentBeatsFile)
{
    TempDir dir;
    const std::string file = dir.path + "/c.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is parsed.
    std::ofstream(file) << "# comment\nworkers = 3\nlatest_version = 2.0.0\nlisten = 0.0.0.0:9000\n";
    // argv needs writable characters, which is why the arguments are strings and not literals.
    std::string a0 = "quillo-server", a1 = "--config", a2 = file, a3 = "--listen", a4 = "127.0.0.1:7000";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
    // workers is 3 in the file and 5 in the environment, so 5 wins; listen is set in the file and
    // on the command line, which wins; latest_version is only in the file and comes through
    // unchanged.
    const ParseResult r = parseConfig(5, argv, {{"QUILLO_WORKERS", "5"}});
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.config.workers, 5);
    EXPECT_EQ(r.config.latestVersion, "2.0.0");
    EXPECT_EQ(r.config.listenHost, "127.0.0.1");
    EXPECT_EQ(r.config.listenPort, 7000);
    // An argument count of 1 leaves out --config and --listen, so these checks see the environment
    // alone.
    EXPECT_FALSE(parseConfig(1, argv, {{"QUILLO_WORKERS", "many"}}).error.empty());
    EXPECT_TRUE(parseConfig(1, argv, {{"QUILLO_PASSWORD_HASH_COST", "test"}}).config.testPasswordCost);
    EXPECT_FALSE(parseConfig(1, argv, {{"QUILLO_SMTP_TLS", "off"}}).config.smtpStartTls);
    // STARTTLS is on unless it is switched off, and an unknown word is an error rather than a
    // silent default.
    EXPECT_TRUE(parseConfig(1, argv, {}).config.smtpStartTls);
    EXPECT_FALSE(parseConfig(1, argv, {{"QUILLO_SMTP_TLS", "maybe"}}).error.empty());
}

// ---------------------------------------------------------------------------------------------------------
// SMTP against a loopback relay

using test::FakeSmtpRelay;

// Expects the whole subject as a single base64 encoded word and returns its UTF-8 text, or an
// empty string when the header is missing or does not decode.
std::string decodedSubject(const std::string& data)
{
    static const std::regex header("\r\nSubject: =\\?UTF-8\\?B\\?([A-Za-z0-9+/=]+)\\?=\r\n");
    std::smatch m;
    if (!std::regex_search(data, m, header)) return {};
    const std::string b64 = m[1];
    // Base64 turns 4 characters into at most 3 bytes, so a buffer of the encoded length is large
    // enough; it is cut to the real length afterwards.
    std::string out(b64.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

// Sends the service's mail through the real SMTP sender to a relay on the loopback interface.
class SmtpRelayTest : public ::testing::Test
{
protected:
    SmtpRelayTest()
    {
        initCrypto();
        config.testPasswordCost = true;
        repo = openSqliteRepository(dir.path + "/db.sqlite3", 2);
    }
    // Takes caFile as it is at the time of the call, so a test has to set it before asking for the
    // settings.
    SmtpSettings settings(const FakeSmtpRelay& relay, bool startTls) const
    {
        return {"smtp://127.0.0.1:" + std::to_string(relay.port()),
                "",
                "",
                "quillo@relay.test",
                startTls,
                caFile,
                5};
    }
    // Builds a new Service for each request; the pending registration and its code carry over
    // through the shared repository. The clock stands still, so no code expires between the calls.
    Response call(EmailSender& sender, const char* target, const json& body)
    {
        Service service(config, *repo, sender, key, [] { return int64_t(1'800'000'000); });
        Request r;
        r.method = "POST";
        r.target = target;
        r.body = body.dump();
        r.clientAddress = "127.0.0.1";
        return service.handle(r);
    }
    // The registration mail went through the relay: right envelope, headers and a code that verifies.
    void expectVerificationMail(const FakeSmtpRelay::Mail& mail, EmailSender& sender)
    {
        EXPECT_EQ(mail.from, "<quillo@relay.test>");
        ASSERT_EQ(mail.rcpt.size(), 1u);
        EXPECT_EQ(mail.rcpt[0], "<lin@example.com>");
        // The line breaks on both sides make sure that this is a complete header line and not part
        // of another one.
        EXPECT_NE(mail.data.find("\r\nTo: lin@example.com\r\n"), std::string::npos);
        EXPECT_NE(mail.data.find("\r\nFrom: quillo@relay.test\r\n"), std::string::npos);
        EXPECT_EQ(decodedSubject(mail.data), "Quillo 邮箱验证码");
        std::smatch m;
        static const std::regex code("是 ([0-9]{6})");
        ASSERT_TRUE(std::regex_search(mail.data, m, code));
        // Using the code from the received mail shows that it survived the transport and is the
        // one the service stored.
        const Response verified =
            call(sender, "/api/auth/verify-email",
                 {{"email", "lin@example.com"}, {"password", "password-1"}, {"verification_code", m[1]}});
        EXPECT_EQ(verified.status, 200);
    }
    static json parsed(const Response& r) { return json::parse(r.body); }
    const json registration{{"email", "lin@example.com"}, {"password", "password-1"}};

    TempDir dir;
    Config config;
    std::string key = std::string(32, '\x2b');
    std::string caFile;
    std::unique_ptr<Repository> repo;
};

TEST_F(SmtpRelayTest, ThePlainLoopbackRelayGetsTheVerificationMail)
{
    FakeSmtpRelay relay({});
    const auto sender = makeSmtpSender(settings(relay, false));
    const Response r = call(*sender, "/api/auth/register", registration);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parsed(r)["code_sent"], true);
    const auto mails = relay.accepted();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].overTls);
    expectVerificationMail(mails[0], *sender);
}

TEST_F(SmtpRelayTest, StartTlsIsUsedAndTheCertificateChecked)
{
    const std::string cert = dir.path + "/relay.pem", certKey = dir.path + "/relay.key";
    ASSERT_TRUE(test::writeSelfSignedCertificate(cert, certKey));
    FakeSmtpRelay relay({.offerStartTls = true, .certFile = cert, .keyFile = certKey});

    // Without the relay's certificate among the trusted ones, nothing is sent.
    const auto untrusting = makeSmtpSender(settings(relay, true));
    // The failed attempt must not block the address: the same registration succeeds further down,
    // at the same clock time.
    EXPECT_EQ(call(*untrusting, "/api/auth/register", registration).status, 500);
    EXPECT_TRUE(relay.accepted().empty());

    caFile = cert;
    const auto sender = makeSmtpSender(settings(relay, true));
    const Response r = call(*sender, "/api/auth/register", registration);
    ASSERT_EQ(r.status, 200);
    const auto mails = relay.accepted();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].overTls);
    // Covers both attempts, as they used the same relay: no mail command may have come before TLS
    // was up.
    EXPECT_FALSE(relay.sawPlainMailCommand());
    expectVerificationMail(mails[0], *sender);
}

// Every way the relay can fail is a failed request, never "code sent".
struct RelayFailure
{
    // Becomes the last part of the test's name, so it may hold only letters and digits and must be
    // unique.
    const char* name;
    FakeSmtpRelay::Options relay;
    bool startTls;
};

class SmtpRelayFailureTest : public SmtpRelayTest, public ::testing::WithParamInterface<RelayFailure>
{
};

TEST_P(SmtpRelayFailureTest, IsReportedAsAFailure)
{
    FakeSmtpRelay relay(GetParam().relay);
    const auto sender = makeSmtpSender(settings(relay, GetParam().startTls));
    const Response r = call(*sender, "/api/auth/register", registration);
    EXPECT_EQ(r.status, 500);
    // The detail is plain text here, unlike the refusals that carry an object with a code.
    EXPECT_TRUE(parsed(r)["detail"].is_string());
    EXPECT_TRUE(relay.accepted().empty());
    // Checks the sender on its own too: it has to throw, since that is how the service learns of
    // the failure.
    EXPECT_THROW(sender->send({"lin@example.com", "S", "B"}), std::runtime_error);
    // Only matters for the case that demands TLS; the others are meant to talk in the clear.
    EXPECT_FALSE(relay.sawPlainMailCommand() && GetParam().startTls) << "mail began without TLS";
}

// The relay fails at a different point in each case: at the recipient, after the message, at the
// greeting, and by not offering the STARTTLS that the settings demand.
INSTANTIATE_TEST_SUITE_P(
    Relay, SmtpRelayFailureTest,
    ::testing::Values(RelayFailure{"RecipientRefused", {.rcptReply = "550 no such user"}, false},
                      RelayFailure{"MessageRefused", {.dataReply = "554 rejected"}, false},
                      RelayFailure{"Busy", {.greeting = "421 try later"}, false},
                      RelayFailure{"NoStartTlsOffered", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal comes from makeSmtpSender() itself, so a bad setting shows when the sender is made,
// not with the first mail.
TEST(SmtpSettingsTest, PlainSmtpOnlyToALoopbackRelay)
{
    EXPECT_THROW(makeSmtpSender({"smtp://mail.example.com:25", "", "", "q@example.com", false}),
                 std::runtime_error);
    // A private address is not loopback, and the user name before the "@" must not be taken for
    // the host.
    EXPECT_THROW(makeSmtpSender({"smtp://user@10.0.0.1", "", "", "q@example.com", false}),
                 std::runtime_error);
    EXPECT_NO_THROW(makeSmtpSender({"smtp://[::1]:25", "", "", "q@example.com", false}));
    EXPECT_NO_THROW(makeSmtpSender({"smtp://localhost", "", "", "q@example.com", false}));
    // With STARTTLS demanded, any host is accepted.
    EXPECT_NO_THROW(makeSmtpSender({"smtp://mail.example.com:587", "", "", "q@example.com", true}));
    // User, password, port, path and the brackets around an IPv6 address are all removed, so the
    // result can be compared with plain host names.
    EXPECT_EQ(smtpHostOf("smtp://u:p@[::1]:25/x"), "::1");
    EXPECT_EQ(smtpHostOf("smtps://relay.example.com:465"), "relay.example.com");
}

} // namespace
