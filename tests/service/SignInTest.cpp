/*
 * Drives sign-in, restore and password change over a real store in a temporary directory and a
 * fake service that records its requests. A test seeds the store or the service, runs one task to
 * its end, then checks the outcome, the stored session and the requests that arrived. The token
 * travels through the repository, which the device reporter is given as well. The report can
 * finish after the call that started it, so tests wait for its PUT instead of expecting it at
 * once. The last test joins login, report and sync under a log capture.
 */
#include "app/service/SignIn.h"

#include "app/common/DisplayText.h"
#include "app/service/SyncEngine.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeDeviceInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestText.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillo;
using quillo::test::str;
using namespace std::chrono_literals;
using quillo::test::FakeAccountService;
using quillo::test::run;
using quillo::test::waitUntil;

namespace {

const QString kEmail = str(u"hua@example.com");
// Letters outside ASCII make each successful login with this password also a check that its
// encoding survives the trip to the service.
const QString kPassword = str(u"pässwörd-Σ-77");
const QString kDevices = str(u"/api/devices/current");
const QString kMe = str(u"/api/auth/me");

class SignIn : public ::testing::Test
{
protected:
    // The short timeouts bound the case in which the service never answers: restoring then falls
    // back after about 400 ms.
    ApiClient client() const { return ApiClient(service.baseUrl(), {400ms, 400ms}); }
    DeviceReporter reporter()
    {
        return DeviceReporter(repository, device, package, messenger, {service.baseUrl(), 400ms});
    }
    // Keeps the difference between a missing key and a stored text: a missing key is an empty
    // optional, not an empty string.
    std::optional<QString> storedOrAbsent(const char* key)
    {
        return *run(repository.readString(QString::fromLatin1(key))).value;
    }

    // Members are built in this order and destroyed in reverse. The store needs the directory's
    // path and the repository needs the store, so moving one of them up would use an object that
    // does not exist yet.
    QTemporaryDir dir;
    LocalStore store{LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults};
    VaultRepository repository{store};
    FakeAccountService service;
    test::FakeDeviceInfo device;
    PackageInformation package{str(u"quillo"), str(u"quillo"), str(u"1.0.0"), str(u"1")};
    BinaryMessenger messenger;
};

TEST_F(SignIn, CompletingStoresTheSessionStartsTheReportAndGivesTheEmail)
{
    const auto outcome = run(completeSignIn(repository, reporter(), AuthSession{str(u"tok-9"), kEmail}));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome.value, kEmail);
    EXPECT_TRUE(storedOrAbsent(StoreKeys::accessToken) == str(u"tok-9"));
    EXPECT_EQ(storedOrAbsent(StoreKeys::userEmail), kEmail);
    // completeSignIn returns without promising that the report has arrived, so the test waits for
    // it. Its header must carry the token that was stored a moment earlier.
    ASSERT_TRUE(waitUntil([&] { return service.requests("PUT", kDevices).size() == 1; }));
    EXPECT_TRUE(service.requests("PUT", kDevices)[0].header("Authorization") == QByteArray("Bearer tok-9"));
}

TEST_F(SignIn, RestoreWithConfirmedTokenShowsTheServicesEmail)
{
    service.addUser(str(u"Hua@Example.com"), kPassword);
    const QString token = service.issueToken(str(u"Hua@Example.com"));
    ASSERT_TRUE(run(repository.saveSession(token, kEmail)).ok());

    const auto restored = run(restoreSignIn(repository, client(), reporter()));
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored.value->signedIn);
    EXPECT_EQ(restored.value->userEmail, str(u"Hua@Example.com"));
    EXPECT_EQ(storedOrAbsent(StoreKeys::userEmail), kEmail); // the store is not changed
    ASSERT_TRUE(waitUntil([&] { return service.requests("PUT", kDevices).size() == 1; }));
    EXPECT_TRUE(service.requests("PUT", kDevices)[0].header("Authorization") == "Bearer " + token.toUtf8());
}

struct UnconfirmedCase
{
    const char* name;
    FakeAccountService::Answer answer;
};
// Found by the test framework when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const UnconfirmedCase& c, std::ostream* os) { *os << c.name; }

// SignIn already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class RestoreUnconfirmed : public SignIn, public ::testing::WithParamInterface<UnconfirmedCase>
{
};

TEST_P(RestoreUnconfirmed, FallsBackToTheStoredEmailAndSendsNoReport)
{
    ASSERT_TRUE(run(repository.saveSession(str(u"tok-old"), kEmail)).ok());
    service.script("GET", kMe, GetParam().answer, -1);
    const auto restored = run(restoreSignIn(repository, client(), reporter()));
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored.value->signedIn);
    EXPECT_EQ(restored.value->userEmail, kEmail);
    EXPECT_TRUE(storedOrAbsent(StoreKeys::accessToken) == str(u"tok-old")); // kept for sync to report "auth"
    // An absent request can't be waited for, so the test allows 50 ms for a wrongly started report
    // to show up.
    test::spinFor(50);
    EXPECT_TRUE(service.requests("PUT", kDevices).isEmpty());
}

// Covers a dropped connection, an answer that never comes, a rejected token and a server error
// whose body is not JSON. They share one result: even a 401 leaves the user signed in with the
// stored e-mail.
INSTANTIATE_TEST_SUITE_P(
    Failures, RestoreUnconfirmed,
    ::testing::Values(UnconfirmedCase{"unreachable", FakeAccountService::closeConnection()},
                      UnconfirmedCase{"timeout", FakeAccountService::hang()},
                      UnconfirmedCase{"rejected_401", FakeAccountService::json(401, "{}")},
                      UnconfirmedCase{"server_error", FakeAccountService::json(500, "<html>")}),
    [](const auto& info) { return std::string(info.param.name); });

// The token decides, not the e-mail: a stored address without a token counts as signed out and is
// not shown.
TEST_F(SignIn, RestoreWithoutTokenIsSignedOutAndReportsWithoutToken)
{
    ASSERT_TRUE(run(repository.saveSession(QString(), kEmail)).ok()); // an e-mail but no usable token
    const auto restored = run(restoreSignIn(repository, client(), reporter()));
    ASSERT_TRUE(restored.ok());
    EXPECT_FALSE(restored.value->signedIn);
    EXPECT_FALSE(restored.value->userEmail.has_value());
    // With no token there is nothing to confirm, so the service is not asked who the user is. The
    // device report still goes out, without an Authorization header.
    EXPECT_TRUE(service.requests("GET", kMe).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return service.requests("PUT", kDevices).size() == 1; }));
    EXPECT_FALSE(service.requests("PUT", kDevices)[0].header("Authorization").has_value());
}

TEST_F(SignIn, ChangePasswordWithoutStoredTokenSendsNothing)
{
    const auto outcome = run(changePasswordWithStoredToken(repository, client(), kPassword, str(u"new")));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(displayTextOf(outcome.error), str(u"当前未登录。"));
    // Asks for requests of every method and path, so a password sent to an unexpected address
    // would be noticed as well.
    EXPECT_TRUE(service.requests().isEmpty());
}

// The caller passes only the two passwords; the token has to come from the repository. The fake's
// own record of the user then shows that the change took effect.
TEST_F(SignIn, ChangePasswordUsesTheStoredToken)
{
    service.addUser(kEmail, kPassword);
    ASSERT_TRUE(run(repository.saveSession(service.issueToken(kEmail), kEmail)).ok());
    ASSERT_TRUE(run(changePasswordWithStoredToken(repository, client(), kPassword, str(u"new"))).ok());
    EXPECT_TRUE(service.user(kEmail)->password == str(u"new"));
}

// --- Secrets stay out of the logs ---

TEST_F(SignIn, PasswordTokenAndSecretNeverReachALogLineOrAFailureText)
{
    // Must exist before the first login, or lines written by the early steps would escape the
    // checks at the end.
    test::LogCapture log;

    const QString secret = str(u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    service.addUser(kEmail, kPassword);
    QStringList failureTexts;

    // A refused login, then a good one, completed.
    const auto refused = run(client().login(kEmail, str(u"wrong-") + kPassword));
    failureTexts << displayTextOf(refused.error);
    const auto session = run(client().login(kEmail, kPassword));
    ASSERT_TRUE(session.ok());
    const QString token = session.value->accessToken;
    service.script("PUT", kDevices, FakeAccountService::json(500, "{}")); // the report fails and logs
    ASSERT_TRUE(run(completeSignIn(repository, reporter(), *session.value)).ok());

    // A sync that uploads a secret, one that is refused, one that times out.
    Account account;
    account.id = str(u"acc-1");
    account.name = kEmail;
    account.issuer = str(u"Bank");
    account.secret = secret;
    ASSERT_TRUE(run(repository.saveAccount(account)).ok());
    // Nothing starts this engine, so it syncs only when the test asks, and the three runs below
    // happen one after the other.
    ApplicationStateSource appState;
    SyncEngine engine(repository, appState, SyncEngineOptions{service.baseUrl(), 300ms, 60'000ms, 50ms});
    ASSERT_TRUE(run(engine.requestSync(true)).ok());
    ASSERT_EQ(service.accounts(kEmail).size(), 1);
    // The first run left nothing to upload. Changing the period queues the account again, which
    // gives the refused run something to send.
    account.period = 60;
    ASSERT_TRUE(run(repository.saveAccount(account)).ok());
    service.script("POST", str(u"/api/accounts"), FakeAccountService::json(401, "{}"));
    ASSERT_TRUE(run(engine.requestSync(true)).ok());
    // The 401 left the account pending, so the third run uploads it again without another edit and
    // ends at the 300 ms timeout.
    service.script("POST", str(u"/api/accounts"), FakeAccountService::hang(), -1);
    ASSERT_TRUE(run(engine.requestSync(true)).ok());
    // The report runs on its own and may fail after the syncs are done. Its line must be in the
    // log before the text is gathered, or a leak there would be missed.
    ASSERT_TRUE(waitUntil([&] { return log.joined().contains(u"Device report failed"); }));

    const QString everything = log.joined() + u'\n' + failureTexts.join(u'\n');
    EXPECT_TRUE(everything.contains(u"Synchronisation failed: auth")); // the capture did see the runs
    EXPECT_FALSE(everything.contains(kPassword)) << "password logged";
    EXPECT_FALSE(everything.contains(token)) << "token logged";
    EXPECT_FALSE(everything.contains(secret)) << "secret logged";
}

} // namespace
