/*
 * Runs the sync engine with a real store, a fake service and a hand-set clock, and judges it by
 * the requests sent and the state left behind. A run pushes pending changes first, then fetches
 * the list and merges it into the vault. Failures met during a run are recorded in the store and
 * seen through snapshot; lastError holds what could not be recorded there. Tests either request a
 * run and await it, or call start and wait for the engine's own triggers: start itself, a vault
 * change, the retry timer and a return to the foreground.
 */
#include "app/service/SyncEngine.h"

#include "app/vault/LocalStore.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/TestText.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillo;
using quillo::test::str;
using namespace std::chrono_literals;
using quillo::test::FakeAccountService;
using quillo::test::run;
using quillo::test::waitUntil;

namespace {

const QString kEmail = str(u"mei@example.com");
const QString kAccounts = str(u"/api/accounts");

// Issuer and secret are fixed, so two calls with the same id and name give equal accounts. Tests
// rely on this to rebuild what they saved and compare it with what was sent.
Account account(const char16_t* id, const char16_t* name)
{
    Account a;
    a.id = str(id);
    a.name = str(name);
    a.issuer = str(u"Example");
    a.secret = str(u"JBFHX9CSUMMI2IFV");
    return a;
}

// Runs a task to its end and unwraps the value, for steps that are expected to succeed. ASSERT
// macros can't be used in a function that returns a value, so a failure is recorded, a default
// value is returned and the test goes on.
template <typename T> T must(QCoro::Task<T> task)
{
    auto outcome = run(std::move(task));
    if (!outcome.ok()) {
        ADD_FAILURE() << "task failed";
        // A void task has no value to give back; it just reaches the end of the function, where
        // the second branch is left out for void too.
        if constexpr (!std::is_void_v<T>) return T{};
    }
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

class SyncEngineTest : public ::testing::Test
{
protected:
    // Member initialisers have run by now, so the service's address and the repository are ready
    // for the engine. The 60 s retry period is longer than the tests' waits, which keeps the timer
    // out of tests that do not build a faster engine.
    SyncEngineTest()
    {
        clock.setSeconds(1'700'000'000);
        makeEngine(SyncEngineOptions{service.baseUrl(), 400ms, 60'000ms, 80ms});
    }

    // Replaces the fixture's engine, and the old one is destroyed. Signal connections and a start
    // made on it are lost, so call this before either.
    void makeEngine(SyncEngineOptions options)
    {
        engine = std::make_unique<SyncEngine>(repository, appState, options);
    }

    // Keeps the token in the fixture so that tests can check the header or sign in again with the
    // same one.
    void signIn()
    {
        service.addUser(kEmail, str(u"pw"));
        token = service.issueToken(kEmail);
        must(repository.saveSession(token, kEmail));
    }

    SyncSnapshot snapshot() { return must(repository.syncSnapshot()); }
    QList<Account> localAccounts() { return must(repository.loadAccounts()); }
    void sync(bool force = false) { must(engine->requestSync(force)); }
    qsizetype count(const char* method, const QString& path = kAccounts)
    {
        return service.requests(method, path).size();
    }

    // The order matters: the directory comes before the store, the store and clock before the
    // repository, and the engine after everything it is given. Destruction runs backwards, so the
    // engine goes while those objects still exist.
    QTemporaryDir dir;
    ManualClock clock;
    LocalStore store{LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults};
    VaultRepository repository{store, clock.clock()};
    FakeAccountService service;
    ApplicationStateSource appState;
    std::unique_ptr<SyncEngine> engine;
    QString token;
};

// One account exists only on the device and one only at the service. After a single run both sides
// must hold both, with one POST for the local account and one GET for the list.
TEST_F(SyncEngineTest, PushesPendingThenPullsAndMerges)
{
    signIn();
    service.setAccounts(kEmail, {account(u"remote-1", u"server side")});
    must(repository.saveAccount(account(u"local-1", u"on device")));
    service.clearRequests();

    sync(true);

    const auto posts = service.requests("POST", kAccounts);
    ASSERT_EQ(posts.size(), 1);
    // Compared byte for byte with the JSON of a rebuilt account, so an added, missing or reordered
    // field fails here.
    EXPECT_TRUE(posts[0].body ==
                QByteArray::fromStdString(accountToJson(account(u"local-1", u"on device")).dump()));
    EXPECT_TRUE(posts[0].header("Authorization") == "Bearer " + token.toUtf8());
    EXPECT_EQ(count("GET"), 1);

    QStringList localIds;
    for (const Account& a : localAccounts())
        localIds << a.id;
    localIds.sort();
    EXPECT_EQ(localIds, (QStringList{str(u"local-1"), str(u"remote-1")}));
    EXPECT_EQ(service.accounts(kEmail).size(), 2);
    const SyncSnapshot after = snapshot();
    EXPECT_TRUE(after.pendingChanges.isEmpty());
    EXPECT_FALSE(after.error.has_value());
    // The division drops the part below a millisecond: 1'700'000'000'123'456 would become
    // 1'700'000'000'123'000. The stored time has only that precision, so the clock's value is cut
    // in the same way.
    EXPECT_EQ(after.lastSuccessMicros, clock.clock()() / 1000 * 1000);
    EXPECT_FALSE(engine->running());
    EXPECT_TRUE(engine->status().pendingChanges.isEmpty());
}

// Forcing does not override the switch: a forced run with a change waiting still sends nothing,
// and being switched off is not recorded as an error.
TEST_F(SyncEngineTest, SyncSwitchedOffMakesNoRequestAndRecordsNothing)
{
    signIn();
    must(repository.setSyncEnabled(false));
    must(repository.saveAccount(account(u"a", u"x")));
    service.clearRequests();
    sync(true);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_FALSE(snapshot().error.has_value());
    EXPECT_FALSE(engine->lastError().has_value());
}

// An e-mail with no token is a session that can't be used. It is recorded as an auth error without
// asking the service, and the status then calls for a new sign-in.
TEST_F(SyncEngineTest, SignedInWithoutTokenRecordsAuthWithoutRequest)
{
    must(repository.saveSession(QString(), kEmail));
    sync();
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(snapshot().error, SyncCategory::auth);
    EXPECT_TRUE(SyncEngine::needsSignIn(engine->status()));
}

// With no session at all there is nobody to ask to sign in again, so unlike the case above no
// error is left.
TEST_F(SyncEngineTest, SignedOutDoesNothing)
{
    must(repository.saveAccount(account(u"a", u"x")));
    sync();
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_FALSE(engine->lastError().has_value());
}

struct FailureCase
{
    const char* name;
    QByteArray method; // the request that fails
    FakeAccountService::Answer answer;
    QString category;
};
// Gives the test framework a readable parameter instead of the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> failureCases()
{
    using F = FakeAccountService;
    // POST cases fail while pushing, GET cases only after the push has succeeded. Both 401 and 403
    // mean auth, 409 is a conflict, and a 404 for the list counts as a server error. A status of
    // 200 is not enough: in the mismatch case the account was uploaded with the name x but
    // confirmed as "other", which is a response error, just like a body that can't be read.
    return {
        {"upload_401", "POST", F::json(401, R"({"detail":"expired"})"), SyncCategory::auth},
        {"upload_403", "POST", F::json(403, "{}"), SyncCategory::auth},
        {"upload_409", "POST", F::json(409, "{}"), SyncCategory::conflict},
        {"upload_500", "POST", F::json(500, ""), SyncCategory::server},
        {"upload_timeout", "POST", F::hang(), SyncCategory::timeout},
        {"upload_connection_closed", "POST", F::closeConnection(), SyncCategory::network},
        {"upload_confirmation_mismatch", "POST",
         F::json(200, R"({"id":"a","name":"other","issuer":"Example","secret":"JBSWY3DPEHPK3PXP"})"),
         SyncCategory::response},
        {"upload_answer_not_json", "POST", F::json(200, "<html>ok</html>"), SyncCategory::response},
        {"list_404", "GET", F::json(404, "{}"), SyncCategory::server},
        {"list_is_object", "GET", F::json(200, R"({"accounts":[]})"), SyncCategory::response},
        {"list_item_invalid", "GET", F::json(200, R"([{"id":"","secret":""}])"), SyncCategory::response},
        {"list_timeout", "GET", F::hang(), SyncCategory::timeout},
    };
}

class SyncFailureCategory : public SyncEngineTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(SyncFailureCategory, IsRecordedAndNothingLocalIsLost)
{
    signIn();
    must(repository.saveAccount(account(u"a", u"x")));
    service.script(GetParam().method, kAccounts, GetParam().answer, -1);

    sync(true);

    const SyncSnapshot after = snapshot();
    EXPECT_EQ(after.error, GetParam().category);
    // Set only by a complete run: in the GET cases the upload went through, yet no success time is
    // stored.
    EXPECT_FALSE(after.lastSuccessMicros.has_value());
    EXPECT_EQ(localAccounts().size(), 1);
    // A failed upload must stay queued, or the change would never reach the service.
    if (GetParam().method == "POST") {
        ASSERT_EQ(after.pendingChanges.size(), 1);
        EXPECT_EQ(after.pendingChanges[0].id, str(u"a"));
    } else {
        EXPECT_TRUE(after.pendingChanges.isEmpty()); // pushed before the pull failed
    }
    EXPECT_EQ(engine->status().error, GetParam().category);
    EXPECT_FALSE(engine->lastError().has_value()); // recorded in the store instead
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Categories, SyncFailureCategory, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The accounts are uploaded first so that none is pending. An account that is not pending and is
// missing from the list is taken as deleted elsewhere, so an empty list removes all three.
TEST_F(SyncEngineTest, AnEmptyAnswerKeepsTheVaultAndSaysSo)
{
    signIn();
    for (const char16_t* id : {u"a", u"b", u"c"})
        must(repository.saveAccount(account(id, u"x")));
    sync(true); // pushed and known to the service
    ASSERT_EQ(service.accounts(kEmail).size(), 3);

    QStringList notices;
    // Connected only after the first run, so the single notice expected below belongs to the run
    // that removed the accounts.
    QObject::connect(engine.get(), &SyncEngine::lossesKept,
                     [&notices](const QString& m) { notices.append(m); });
    service.setAccounts(kEmail, {}); // a broken or hostile service
    sync(true);
    EXPECT_TRUE(localAccounts().isEmpty()); // the merge rules stay as they are...
    ASSERT_EQ(notices.size(), 1);           // ...but the vault was kept, and the user told where
    const QString copy = *repository.beforeSyncCopyPath();
    // The text gives the number of accounts removed, here 3, and ends with the path of the copy
    // made before the merge.
    EXPECT_EQ(notices[0], str(u"同步删除了 3 个账户，可从备份恢复：") + copy);
    EXPECT_EQ(engine->lastLossesMessage(), notices[0]); // for a home screen built after it
    EXPECT_TRUE(QFile::exists(copy));
}

TEST_F(SyncEngineTest, APlainHttpServiceElsewhereIsNeverContacted)
{
    signIn();
    must(repository.saveAccount(account(u"a", u"x")));
    // Rebuilds the engine with a plain http address on another host. The run ends as insecure and
    // the account stays queued for when the address is put right.
    makeEngine(SyncEngineOptions{str(u"http://sync.example.net"), 400ms, 60'000ms, 80ms});
    sync(true);
    EXPECT_EQ(snapshot().error, SyncCategory::insecure);
    EXPECT_EQ(snapshot().pendingChanges.size(), 1);
}

TEST_F(SyncEngineTest, MalformedStoreBeforeTheSnapshotIsStorage)
{
    // Nothing has used the store yet, so its folder has to be made by hand. The broken file must
    // be in place before the first read, which is why this test does not sign in.
    QDir().mkpath(dir.path() + u"/tessaro");
    QFile file(dir.path() + u"/tessaro/tessaro_storage.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{ not json");
    file.close();
    sync();
    // The store can't be read, so the error can't be recorded in it either. The engine keeps it in
    // memory and reports it through lastError.
    EXPECT_EQ(engine->lastError(), SyncCategory::storage);
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(SyncEngineTest, RejectedTokenStopsThePeriodicRetries)
{
    // A 40 ms retry period makes the timer fire several times within the 250 ms wait below, so a
    // retry that should not happen would raise the POST count.
    makeEngine(SyncEngineOptions{service.baseUrl(), 400ms, 40ms, 20ms});
    signIn();
    must(repository.saveAccount(account(u"a", u"x")));
    service.script("POST", kAccounts, FakeAccountService::json(401, "{}"), -1);
    engine->start();
    // Waits for the end of the run as well as for the error, so the count taken next can't be that
    // of a run still in progress.
    ASSERT_TRUE(waitUntil([&] { return snapshot().error == SyncCategory::auth && !engine->running(); }));
    const qsizetype posts = count("POST");
    quillo::test::spinFor(250);
    EXPECT_EQ(count("POST"), posts);
    EXPECT_EQ(snapshot().pendingChanges.size(), 1);
    engine->stop();
}

// The first upload gets a 500 and later ones are accepted. Nothing changes after start, so the
// second POST can only come from the timer, and its success also clears the recorded error.
TEST_F(SyncEngineTest, PeriodicTimerRetriesPendingChanges)
{
    makeEngine(SyncEngineOptions{service.baseUrl(), 400ms, 40ms, 20ms});
    signIn();
    service.script("POST", kAccounts, FakeAccountService::json(500, ""), 1);
    must(repository.saveAccount(account(u"a", u"x")));
    engine->start();
    ASSERT_TRUE(waitUntil([&] { return service.accounts(kEmail).size() == 1 && !engine->running(); }));
    EXPECT_TRUE(waitUntil([&] { return !snapshot().error.has_value(); }));
    // A lower bound, because the number of timer runs depends on how fast the machine is; the
    // first failure and one retry are the minimum.
    EXPECT_GE(count("POST"), 2);
    engine->stop();
}

// Signing out while the list is on its way must void the run, or accounts of the old session would
// be merged into a vault that no longer belongs to it.
TEST_F(SyncEngineTest, OutOfDateSnapshotIsDiscarded)
{
    signIn();
    must(repository.saveAccount(account(u"mine", u"x")));
    sync(true);
    service.setAccounts(kEmail, {account(u"mine", u"x"), account(u"theirs", u"y")});
    service.script("GET", kAccounts, FakeAccountService::delayedDefault(150));

    auto pending = engine->requestSync(true);
    // The first sync made one GET, so a count of two means that this run has asked for the list
    // and is inside the 150 ms delay. The session is cleared in exactly that gap.
    ASSERT_TRUE(waitUntil([&] { return count("GET") == 2; }));
    must(repository.clearSession()); // signing out while the run waits for the list
    ASSERT_TRUE(run(std::move(pending)).ok());

    // Merging would have added "theirs" and given two accounts.
    EXPECT_EQ(localAccounts().size(), 1); // the merge was not applied
    must(repository.saveSession(token, kEmail));
    EXPECT_FALSE(snapshot().error.has_value());
}

// The account disappears at the service before the deletion is sent. The wanted state is already
// reached, so the change leaves the queue and the run counts as a success instead of failing again
// each time.
TEST_F(SyncEngineTest, DeleteThatTheServiceNoLongerKnowsCountsAsDone)
{
    signIn();
    must(repository.saveAccount(account(u"gone", u"x")));
    sync(true);
    service.setAccounts(kEmail, {});
    must(repository.deleteAccount(str(u"gone")));

    sync(true);

    const auto deletes = service.requests("DELETE", str(u"/api/accounts/gone"));
    EXPECT_EQ(deletes.size(), 1);
    const SyncSnapshot after = snapshot();
    EXPECT_TRUE(after.pendingChanges.isEmpty());
    EXPECT_FALSE(after.error.has_value());
    EXPECT_TRUE(after.lastSuccessMicros.has_value());
}

// Unescaped, the slash would split the id into two segments and the question mark would start a
// query, so the request would name a/b instead. The empty account list at the end confirms that
// the right account was deleted.
TEST_F(SyncEngineTest, DeleteEscapesTheIdAsOnePathSegment)
{
    signIn();
    Account odd = account(u"a/b?c", u"x");
    must(repository.saveAccount(odd));
    sync(true);
    must(repository.deleteAccount(odd.id));
    sync(true);
    EXPECT_EQ(service.requests("DELETE", str(u"/api/accounts/a/b?c")).size(), 1);
    EXPECT_TRUE(service.accounts(kEmail).isEmpty());
}

// The edit arrives while the older version is on its way. The confirmation of "first" must not
// clear the newer change, so the same run makes another pass and sends "second": two POSTs from
// one request.
TEST_F(SyncEngineTest, AccountEditedDuringItsUploadIsUploadedAgainInTheNextPass)
{
    signIn();
    must(repository.saveAccount(account(u"a", u"first")));
    service.script("POST", kAccounts, FakeAccountService::delayedDefault(150));

    auto running = engine->requestSync(true);
    // Once the POST is counted the old name has been sent, so the edit is certain to come during
    // the upload and not before it.
    ASSERT_TRUE(waitUntil([&] { return count("POST") == 1; }));
    must(repository.saveAccount(account(u"a", u"second")));
    ASSERT_TRUE(run(std::move(running)).ok());

    EXPECT_EQ(count("POST"), 2);
    ASSERT_EQ(service.accounts(kEmail).size(), 1);
    EXPECT_EQ(service.accounts(kEmail)[0].name, str(u"second"));
    EXPECT_TRUE(snapshot().pendingChanges.isEmpty());
    // The confirmation of the older upload must not overwrite the edit on the device.
    EXPECT_EQ(localAccounts().value(0).name, str(u"second"));
}

// The first call starts a run and the second, unforced, shares it. Both forced calls ask for
// something newer than that run, and one follow-up serves them together. The four tasks must all
// finish, with two GETs in total.
TEST_F(SyncEngineTest, ForcedRequestsDuringARunQueueOneMoreRun)
{
    signIn();
    service.clearRequests();
    service.script("GET", kAccounts, FakeAccountService::delayedDefault(120));

    auto first = engine->requestSync();
    auto shared = engine->requestSync();
    auto forcedA = engine->requestSync(true);
    auto forcedB = engine->requestSync(true);
    EXPECT_TRUE(engine->running());
    ASSERT_TRUE(run(std::move(first)).ok());
    ASSERT_TRUE(run(std::move(shared)).ok());
    ASSERT_TRUE(run(std::move(forcedA)).ok());
    ASSERT_TRUE(run(std::move(forcedB)).ok());
    // Leaves time for a third run to appear, which would show that the forced calls were queued
    // separately.
    quillo::test::spinFor(100);

    EXPECT_EQ(count("GET"), 2); // the first run and one follow-up
    EXPECT_FALSE(engine->running());
}

TEST_F(SyncEngineTest, BurstOfChangesLeadsToOneRunAfterTheDelay)
{
    signIn();
    engine->start();
    // start makes a run of its own. It has to be over before the requests are cleared, or it would
    // be mixed up with the run caused by the changes.
    ASSERT_TRUE(waitUntil([&] { return count("GET") == 1 && !engine->running(); }));
    service.clearRequests();

    for (const char16_t* id : {u"a", u"b", u"c"})
        must(repository.saveAccount(account(id, u"x")));
    EXPECT_TRUE(service.requests().isEmpty()); // nothing before the delay has passed

    ASSERT_TRUE(waitUntil([&] { return service.accounts(kEmail).size() == 3 && !engine->running(); }));
    // 200 ms is more than twice the 80 ms delay, so a second run caused by the same burst would be
    // counted here.
    quillo::test::spinFor(200);
    EXPECT_EQ(count("POST"), 3);
    EXPECT_EQ(count("GET"), 1);
    engine->stop();
}

// A new change does not start a run while an error is recorded, so a service that keeps refusing
// is not asked again after each edit. The forced sync and the run from start make two POSTs, and
// saving b must not add a third.
TEST_F(SyncEngineTest, ChangesWaitWhileAnErrorIsRecorded)
{
    signIn();
    service.script("POST", kAccounts, FakeAccountService::json(409, "{}"), -1);
    must(repository.saveAccount(account(u"a", u"x")));
    sync(true);
    ASSERT_EQ(snapshot().error, SyncCategory::conflict);
    engine->start(); // requests one run itself
    ASSERT_TRUE(waitUntil([&] { return !engine->running() && count("POST") == 2; }));
    must(repository.saveAccount(account(u"b", u"x")));
    // About three times the 80 ms delay, while the retry timer is set to 60 s, so only the change
    // to b could have caused a request in this time.
    quillo::test::spinFor(250);
    EXPECT_EQ(count("POST"), 2);
    engine->stop();
}

// Going to the background sends nothing; coming back makes exactly one more run, seen as the
// second GET.
TEST_F(SyncEngineTest, ReturningToTheForegroundRequestsASync)
{
    signIn();
    engine->start();
    ASSERT_TRUE(waitUntil([&] { return count("GET") == 1 && !engine->running(); }));
    appState.report(false);
    EXPECT_FALSE(engine->isForeground());
    quillo::test::spinFor(50);
    EXPECT_EQ(count("GET"), 1);
    appState.report(true);
    EXPECT_TRUE(waitUntil([&] { return count("GET") == 2 && !engine->running(); }));
    engine->stop();
    appState.report(true);
    quillo::test::spinFor(50);
    EXPECT_EQ(count("GET"), 2); // a stopped engine no longer follows the application's state
}

TEST_F(SyncEngineTest, StatusFollowsVaultChangesAndNotifies)
{
    signIn();
    engine->start();
    // Waits until the status has been loaded from the store, so that the generation read below
    // does not belong to the initial load.
    ASSERT_TRUE(waitUntil([&] { return !engine->running() && engine->status().enabled; }));
    int notifications = 0;
    QObject::connect(engine.get(), &SyncEngine::changed, engine.get(), [&] { ++notifications; });
    const qint64 generation = engine->statusGeneration();
    // Stopping also means that the engine no longer reacts to the change on its own, so the status
    // is refreshed by hand.
    engine->stop(); // keep the debounce from syncing it away
    must(engine->refreshStatus());
    must(repository.saveAccount(account(u"a", u"x")));
    must(engine->refreshStatus());
    EXPECT_EQ(engine->status().pendingChanges.size(), 1);
    // The generation grows as the status is replaced, which lets a reader see that it is newer
    // without comparing its fields.
    EXPECT_GT(engine->statusGeneration(), generation);
    EXPECT_GE(notifications, 2);
}

} // namespace
