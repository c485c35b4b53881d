// The app's own service code (ApiClient, sign-in, SyncEngine, DeviceReporter, UpdateChecker) against a
// real quillo-server child process on loopback. With QUILLO_TEST_ENGINE=postgresql the server runs on a
// throwaway PostgreSQL instead of SQLite.
#include "ServerProcess.h"
#include "app/common/DisplayText.h"
#include "app/service/ApiClient.h"
#include "app/service/DeviceReporter.h"
#include "app/service/HttpClient.h"
#include "app/service/SignIn.h"
#include "app/service/SyncEngine.h"
#include "app/service/UpdateChecker.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "embedding/BinaryMessenger.h"
#include "tests/support/Await.h"
#include "tests/support/FakeDeviceInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

using namespace quillo;
using namespace std::chrono_literals;
using quillo::test::run;
using quillo::test::ServerProcess;
using quillo::test::TempPostgres;
using quillo::test::waitUntil;

namespace {

const QString kPassword = QStringLiteral("correct horse 1");

bool usePostgres() { return qEnvironmentVariable("QUILLO_TEST_ENGINE") == QStringLiteral("postgresql"); }

QString uniqueEmail(const char* who)
{
    return QString::fromLatin1(who) + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::Id128).left(12) +
           QStringLiteral("@example.com");
}

Account account(const QString& id, const QString& name)
{
    Account a;
    a.id = id;
    a.name = name;
    a.issuer = QStringLiteral("Example");
    a.secret = QStringLiteral("JBSWY3DPEHPK3PXP");
    return a;
}

template <typename T> T must(QCoro::Task<T> task)
{
    auto outcome = run(std::move(task));
    if (!outcome.ok()) {
        ADD_FAILURE() << "task failed: " << displayTextOf(outcome.error).toStdString();
        if constexpr (!std::is_void_v<T>) return T{};
    }
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

template <typename T> ApiException mustFail(QCoro::Task<T> task)
{
    auto outcome = run(std::move(task));
    const auto e = outcome.template errorAs<ApiException>();
    if (!e) {
        ADD_FAILURE() << "expected an ApiException";
        return ApiException(QString());
    }
    return *e;
}

// One installation of the app: its own store, repository, reporter and sync engine.
struct Device
{
    explicit Device(const QString& baseUrl)
        : reporter(repository, info, package, messenger, DeviceReporterOptions{baseUrl, 5000ms}),
          engine(repository, appState, SyncEngineOptions{baseUrl, 10'000ms, 600'000ms, 50ms})
    {
    }

    QStringList accountIds()
    {
        QStringList ids;
        for (const Account& a : must(repository.loadAccounts()))
            ids << a.id;
        ids.sort();
        return ids;
    }
    SyncSnapshot snapshot() { return must(repository.syncSnapshot()); }
    void sync() { must(engine.requestSync(true)); }

    QTemporaryDir dir;
    LocalStore store{LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults};
    VaultRepository repository{store};
    test::FakeDeviceInfo info;
    PackageInformation package{QStringLiteral("quillo"), QStringLiteral("quillo"), QStringLiteral("1.0.0"),
                               QStringLiteral("1")};
    BinaryMessenger messenger;
    ApplicationStateSource appState;
    DeviceReporter reporter;
    SyncEngine engine;
};

HttpResponse send(const QString& base, QByteArray method, const QString& path, QByteArray body = {},
                  const QString& token = {}, HttpHeaders extra = {})
{
    HttpRequest request{std::move(method), QUrl(base + path), std::move(extra), std::move(body)};
    request.headers.append(ApiClient::jsonContentType());
    if (!token.isEmpty()) request.headers.append(ApiClient::bearerHeader(token));
    return must(sendHttpRequest(request, 10'000ms));
}

QString detailMessage(const HttpResponse& response)
{
    return ApiClient::errorFromResponse(response, ApiClient::decodeJsonObject(response)).message();
}

class ServerIntegration : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        skipReason().clear();
        if (usePostgres()) {
            postgres() = std::make_unique<TempPostgres>();
            if (!postgres()->start()) {
                skipReason() = "PostgreSQL could not start: " + postgres()->error().toStdString();
                return;
            }
        }
        server() = std::make_unique<ServerProcess>();
        if (!server()->start({QStringLiteral("--ip-requests-per-minute"), QStringLiteral("100000"),
                              QStringLiteral("--device-reports-per-hour"), QStringLiteral("100000")},
                             databaseUrl()))
            skipReason() = "server: " + server()->error().toStdString();
    }
    static void TearDownTestSuite()
    {
        server().reset();
        postgres().reset();
    }
    void SetUp() override
    {
        if (usePostgres() && !skipReason().empty() && skipReason().rfind("PostgreSQL", 0) == 0)
            GTEST_SKIP() << skipReason();
        ASSERT_TRUE(skipReason().empty()) << skipReason();
    }

    static std::unique_ptr<ServerProcess>& server()
    {
        static std::unique_ptr<ServerProcess> s;
        return s;
    }
    static std::unique_ptr<TempPostgres>& postgres()
    {
        static std::unique_ptr<TempPostgres> p;
        return p;
    }
    static std::string& skipReason()
    {
        static std::string r;
        return r;
    }
    static QString databaseUrl() { return postgres() ? postgres()->url() : QString(); }
    QString base() const { return server()->baseUrl(); }
    ApiClient client() const { return ApiClient(base(), {10'000ms, 10'000ms}); }

    // register → code from the outbox → verify: a signed-in session.
    AuthSession registerVerified(const QString& email, const QString& password = kPassword,
                                 ServerProcess* on = nullptr)
    {
        if (!on) on = server().get();
        const ApiClient api(on->baseUrl(), {10'000ms, 10'000ms});
        const EmailVerification v = must(api.registerAccount(email, password));
        EXPECT_TRUE(v.codeSent);
        const QString code = on->lastCodeFor(email);
        EXPECT_EQ(code.size(), 6);
        return must(api.verifyEmail(email, password, code));
    }
    void signIn(Device& device, const AuthSession& session)
    {
        must(completeSignIn(device.repository, device.reporter, session));
    }
};

TEST_F(ServerIntegration, RegisterVerifyThenTwoDevicesConvergeOnAddAndDelete)
{
    const QString email = uniqueEmail("mei");
    const EmailVerification v = must(client().registerAccount(email, kPassword));
    EXPECT_EQ(v.email, email);
    EXPECT_EQ(v.expiresInSeconds, 600);
    EXPECT_EQ(v.resendAfterSeconds, 60);
    EXPECT_TRUE(v.codeSent);
    EXPECT_FALSE(v.session.has_value());

    // Not verified yet: the login asks for the code, as the login screen expects.
    const ApiException unverified = mustFail(client().login(email, kPassword));
    ASSERT_TRUE(unverified.verification().has_value());
    EXPECT_EQ(unverified.verification()->email, email);

    const QString code = server()->lastCodeFor(email);
    ASSERT_EQ(code.size(), 6);
    const AuthSession first = must(client().verifyEmail(email, kPassword, code));
    EXPECT_EQ(first.email, email);

    Device a(base()), b(base());
    signIn(a, first);
    signIn(b, must(client().login(email, kPassword)));

    must(a.repository.saveAccount(account(QStringLiteral("acc-1"), QStringLiteral("GitHub"))));
    must(a.repository.saveAccount(account(QStringLiteral("acc/2 ü"), QStringLiteral("Mail"))));
    a.sync();
    EXPECT_FALSE(a.snapshot().error.has_value()) << a.snapshot().error.value_or(QString()).toStdString();
    b.sync();
    EXPECT_EQ(b.accountIds(), (QStringList{QStringLiteral("acc-1"), QStringLiteral("acc/2 ü")}));
    EXPECT_FALSE(b.snapshot().error.has_value());

    must(b.repository.deleteAccount(QStringLiteral("acc/2 ü")));
    b.sync();
    a.sync();
    EXPECT_EQ(a.accountIds(), QStringList{QStringLiteral("acc-1")});
    EXPECT_TRUE(a.snapshot().pendingChanges.isEmpty());
    EXPECT_FALSE(a.snapshot().error.has_value());

    // The device reports reached the service with the new tokens.
    ASSERT_TRUE(waitUntil(
        [&] { return must(a.repository.readString(QStringLiteral("installation_id_v1"))).has_value(); }));
}

TEST_F(ServerIntegration, PasswordChangeRevokesTheOtherDevicesToken)
{
    const QString email = uniqueEmail("lan");
    Device a(base()), b(base());
    signIn(a, registerVerified(email));
    signIn(b, must(client().login(email, kPassword)));
    const QString newPassword = QStringLiteral("another horse 2");

    must(changePasswordWithStoredToken(a.repository, client(), kPassword, newPassword));

    must(a.repository.saveAccount(account(QStringLiteral("x"), QStringLiteral("x"))));
    a.sync();
    EXPECT_FALSE(a.snapshot().error.has_value()); // the device that changed it stays signed in
    b.sync();
    EXPECT_EQ(b.snapshot().error, QStringLiteral("auth"));
    EXPECT_EQ(mustFail(client().login(email, kPassword)).message(), QStringLiteral("邮箱或密码错误"));
    EXPECT_EQ(must(client().login(email, newPassword)).email, email);
    // A wrong old password is refused with the service's message.
    EXPECT_EQ(
        mustFail(changePasswordWithStoredToken(a.repository, client(), kPassword, newPassword)).message(),
        QStringLiteral("原密码错误"));
}

TEST_F(ServerIntegration, PasswordResetWithTheMailedCodeRevokesEveryDevice)
{
    const QString email = uniqueEmail("jun");
    Device a(base());
    signIn(a, registerVerified(email));
    const int mails = server()->outboxCount();
    const PasswordResetTicket ticket = must(client().requestPasswordReset(email));
    EXPECT_FALSE(ticket.resetCode.has_value()); // only test deployments hand the code out
    ASSERT_TRUE(waitUntil([&] { return server()->outboxCount() > mails; })); // mailed after the answer
    const QString code = server()->lastCodeFor(email);
    ASSERT_EQ(code.size(), 6);
    const QString wrong =
        code == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    EXPECT_EQ(mustFail(client().resetPassword(email, wrong, QStringLiteral("brand new 3"))).message(),
              QStringLiteral("重置码错误或已过期"));
    must(client().resetPassword(email, code, QStringLiteral("brand new 3")));
    a.sync();
    EXPECT_EQ(a.snapshot().error, QStringLiteral("auth"));
    EXPECT_EQ(must(client().login(email, QStringLiteral("brand new 3"))).email, email);
    // The code is used up.
    EXPECT_FALSE(run(client().resetPassword(email, code, QStringLiteral("brand new 4"))).ok());
}

TEST_F(ServerIntegration, OneUserNeverReadsOrDeletesAnothersAccounts)
{
    const AuthSession mei = registerVerified(uniqueEmail("mei"));
    const AuthSession lan = registerVerified(uniqueEmail("lan"));
    const QByteArray meis = QByteArray::fromStdString(
        accountToJson(account(QStringLiteral("shared-id"), QStringLiteral("mine"))).dump());
    ASSERT_EQ(send(base(), "POST", QStringLiteral("/api/accounts"), meis, mei.accessToken).status, 200);

    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, lan.accessToken).body,
              QByteArray("[]"));
    EXPECT_EQ(send(base(), "DELETE", QStringLiteral("/api/accounts/shared-id"), {}, lan.accessToken).status,
              404);
    Account other = account(QStringLiteral("shared-id"), QStringLiteral("theirs"));
    other.secret = QStringLiteral("GEZDGNBVGY3TQOJQ");
    ASSERT_EQ(send(base(), "POST", QStringLiteral("/api/accounts"),
                   QByteArray::fromStdString(accountToJson(other).dump()), lan.accessToken)
                  .status,
              200);

    const HttpResponse list = send(base(), "GET", QStringLiteral("/api/accounts"), {}, mei.accessToken);
    EXPECT_TRUE(list.body == "[" + meis + "]"); // untouched by the other user's writes
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, QStringLiteral("not-a-token")).status,
              401);
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts")).status, 401);
    EXPECT_EQ(
        send(base(), "POST", QStringLiteral("/api/accounts"), meis, QStringLiteral("not-a-token")).status,
        401);
    EXPECT_EQ(
        send(base(), "DELETE", QStringLiteral("/api/accounts/shared-id"), {}, QStringLiteral("not-a-token"))
            .status,
        401);
    // A bad body from someone not signed in is still 401 first.
    EXPECT_EQ(
        send(base(), "POST", QStringLiteral("/api/accounts"), "{", QStringLiteral("not-a-token")).status,
        401);
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, mei.accessToken).body,
              "[" + meis + "]");
}

// Its own server with a limit of two accounts per user: a third new id is refused, updates and
// replacements after a delete are not.
TEST_F(ServerIntegration, TheAccountLimitRefusesOnlyNewIds)
{
    ServerProcess limited;
    ASSERT_TRUE(
        limited.start({QStringLiteral("--max-accounts-per-user"), QStringLiteral("2")}, databaseUrl()))
        << limited.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("an"), kPassword, &limited);
    const auto post = [&](const char* id) {
        const QByteArray body = QByteArray::fromStdString(
            accountToJson(account(QString::fromLatin1(id), QStringLiteral("n"))).dump());
        return send(limited.baseUrl(), "POST", QStringLiteral("/api/accounts"), body, s.accessToken).status;
    };
    EXPECT_EQ(post("a"), 200);
    EXPECT_EQ(post("b"), 200);
    const HttpResponse third = send(
        limited.baseUrl(), "POST", QStringLiteral("/api/accounts"),
        QByteArray::fromStdString(accountToJson(account(QStringLiteral("c"), QStringLiteral("n"))).dump()),
        s.accessToken);
    EXPECT_EQ(third.status, 400);
    EXPECT_EQ(detailMessage(third), QStringLiteral("账号数量已达上限"));
    EXPECT_EQ(post("a"), 200); // an update of a stored id
    EXPECT_EQ(send(limited.baseUrl(), "DELETE", QStringLiteral("/api/accounts/b"), {}, s.accessToken).status,
              204);
    EXPECT_EQ(send(limited.baseUrl(), "DELETE", QStringLiteral("/api/accounts/b"), {}, s.accessToken).status,
              404);
    EXPECT_EQ(post("c"), 200);
    const HttpResponse list =
        send(limited.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    const auto ids = nlohmann::json::parse(list.body.toStdString());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0]["id"], "a");
    EXPECT_EQ(ids[1]["id"], "c");
}

// Its own server with a small stored size per user: only the members the app defines are kept, each
// bounded, and a user's accounts stop growing at the size limit while updates in place still go through.
TEST_F(ServerIntegration, AccountsKeepOnlyBoundedKnownMembersWithinTheUsersSize)
{
    ServerProcess small;
    ASSERT_TRUE(
        small.start({QStringLiteral("--max-account-bytes-per-user"), QStringLiteral("16384")}, databaseUrl()))
        << small.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("size"), kPassword, &small);
    const auto post = [&](const nlohmann::ordered_json& body) {
        return send(small.baseUrl(), "POST", QStringLiteral("/api/accounts"),
                    QByteArray::fromStdString(body.dump()), s.accessToken);
    };
    const auto withName = [](const char* id, const QString& name) {
        return accountToJson(account(QString::fromLatin1(id), name));
    };

    auto padded = withName("extra", QStringLiteral("n"));
    padded["junk"] = std::string(30'000, 'x');
    const HttpResponse kept = post(padded);
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body.toStdString(), withName("extra", QStringLiteral("n")).dump());

    struct Case
    {
        const char* what;
        nlohmann::ordered_json body;
        int status;
    };
    auto longSecret = withName("s", QStringLiteral("n"));
    longSecret["secret"] = std::string(257, 'A');
    const Case cases[] = {
        {"name of 512 characters", withName("n512", QString(512, QChar(0x8D26))), 200},
        {"name of 513 characters", withName("n513", QString(513, QLatin1Char('a'))), 400},
        {"secret of 257 bytes", longSecret, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(c.body).status, c.status);
    }

    int stored = 0;
    HttpResponse last;
    for (; stored < 40; ++stored) {
        last = post(withName(std::to_string(stored).c_str(), QString(400, QLatin1Char('m'))));
        if (last.status != 200) break;
    }
    EXPECT_LT(stored, 40);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(detailMessage(last), QStringLiteral("账号数据已达存储上限"));
    EXPECT_EQ(post(withName("0", QString(400, QLatin1Char('u')))).status, 200); // in place
    const HttpResponse list =
        send(small.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(nlohmann::json::parse(list.body.toStdString()).size(), size_t(stored + 2));
}

TEST_F(ServerIntegration, MalformedAndOversizedBodiesGetTheErrorBody)
{
    const AuthSession s = registerVerified(uniqueEmail("bo"));
    struct Case
    {
        const char* method;
        const char* path;
        QByteArray body;
        int status;
    };
    const Case cases[] = {
        {"POST", "/api/accounts", "{not json", 400},
        {"POST", "/api/accounts", "[1,2]", 400},
        {"POST", "/api/accounts", R"({"id":"","secret":"A"})", 400},
        {"POST", "/api/accounts", R"({"id":"a","secret":"A","digits":"six"})", 400},
        {"POST", "/api/accounts", "\xff\xfe{}", 400},
        {"POST", "/api/auth/login", "null", 400},
        {"PUT", "/api/devices/current", R"({"platform":"linux"})", 400},
        {"POST", "/api/accounts", QByteArray(200 * 1024, 'a'), 413},
        {"POST", "/api/auth/register", "{\"email\":\"" + QByteArray(100 * 1024, 'x') + "\"}", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.left(40).toStdString());
        const HttpResponse r = send(base(), c.method, QString::fromLatin1(c.path), c.body, s.accessToken);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(detailMessage(r).isEmpty());
        EXPECT_NE(detailMessage(r), QStringLiteral("请求参数无效，请检查输入内容")); // the service's own text
    }
    // A request that is not HTTP at all gets a 400 and the server goes on serving.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(QUrl(base()).port()));
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("GARBAGE\x01 / HTTP/9\r\n\r\n");
    ASSERT_TRUE(waitUntil(
        [&] { return raw.bytesAvailable() > 0 || raw.state() != QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(raw.readAll().startsWith("HTTP/1.1 400"));
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/healthz")).status, 200);
}

// Its own server with a large body limit: deep nesting is refused before anything walks the tree, for
// a caller without a token as for one with a made-up token or a real one, and the server goes on serving.
TEST_F(ServerIntegration, DeeplyNestedBodiesAreRefusedWithoutHarm)
{
    ServerProcess roomy;
    ASSERT_TRUE(roomy.start({QStringLiteral("--max-body-bytes"), QStringLiteral("1048576")}, databaseUrl()))
        << roomy.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("deep"), kPassword, &roomy);
    const int levels = 400'000;
    const QByteArray nested = QByteArray(levels, '[') + QByteArray(levels, ']');
    struct Case
    {
        const char* method;
        const char* path;
        QByteArray body;
        QString token;
        int status;
        int orStatus = 0; // another answer that refuses as well
    };
    const Case cases[] = {
        // Refused as too deep or, where the endpoint bounds its bodies more tightly, as too large.
        {"PUT", "/api/devices/current", R"({"installation_id":"x","a":)" + nested + "}", {}, 400, 413},
        {"POST", "/api/accounts", R"({"id":"a","secret":"A","x":)" + nested + "}", QStringLiteral("made-up"),
         401},
        {"POST", "/api/accounts", R"({"id":"a","secret":"A","x":)" + nested + "}", s.accessToken, 400},
        {"POST", "/api/auth/login", R"({"email":"a@b.cd","password":)" + nested + "}", {}, 400},
        {"PUT",
         "/api/devices/current",
         R"({"installation_id":"x","hostname":"[[[[[[[[[[[[[[[[[[[[{{{{{{{{{{"})",
         {},
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.left(40).toStdString());
        const int status =
            send(roomy.baseUrl(), c.method, QString::fromLatin1(c.path), c.body, c.token).status;
        EXPECT_TRUE(status == c.status || status == c.orStatus) << status;
        EXPECT_EQ(send(roomy.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
    }
}

// A server key that is missing or not the database's stops the start (exit 1) instead of sealing new
// records with a key the old ones do not open with; the right key starts it with the records readable.
TEST_F(ServerIntegration, AMissingOrOtherServerKeyIsRefusedAtStart)
{
    ServerProcess own;
    own.serverKeyHex = ServerProcess::sharedTestKeyHex(); // on PostgreSQL the suite's database's key
    ASSERT_TRUE(own.start({}, databaseUrl())) << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("key"), kPassword, &own);
    const QByteArray body =
        QByteArray::fromStdString(accountToJson(account(QStringLiteral("kept"), QStringLiteral("n"))).dump());
    ASSERT_EQ(send(own.baseUrl(), "POST", QStringLiteral("/api/accounts"), body, s.accessToken).status, 200);
    ASSERT_EQ(own.stop(), 0);

    const QString keyFile = own.dataDir() + QStringLiteral("/server.key");
    struct Case
    {
        const char* what;
        QString environmentKey;
        QByteArray fileKey;
    };
    const Case cases[] = {
        {"no key at all", {}, {}},
        {"another key in the environment", QString(64, QLatin1Char('b')), {}},
        {"another key file", {}, QByteArray(32, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(keyFile);
        if (!c.fileKey.isEmpty()) {
            QFile f(keyFile);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            ASSERT_EQ(f.write(c.fileKey), c.fileKey.size());
        }
        own.serverKeyHex = c.environmentKey;
        EXPECT_FALSE(own.start({}, databaseUrl()));
        EXPECT_EQ(own.waitForExit(10'000), 1);
    }
    QFile::remove(keyFile);
    own.serverKeyHex = ServerProcess::sharedTestKeyHex();
    ASSERT_TRUE(own.start({}, databaseUrl())) << own.error().toStdString();
    const HttpResponse list = send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "[" + body + "]");
}

// Its own server with a small budget of device reports per client address: oversized and ill-typed
// reports are refused, and beyond the budget the answer is 429 with Retry-After.
TEST_F(ServerIntegration, AnonymousDeviceReportsAreBoundedAndThrottled)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--device-reports-per-hour"), QStringLiteral("6"),
                           QStringLiteral("--max-anonymous-installations-per-address"), QStringLiteral("2")},
                          databaseUrl()))
        << own.error().toStdString();
    const auto report = [&](const char* installation,
                            const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json body{{"installation_id", installation}, {"platform", "linux"}};
        if (extra.is_object()) body.update(extra);
        return send(own.baseUrl(), "PUT", QStringLiteral("/api/devices/current"),
                    QByteArray::fromStdString(body.dump()));
    };
    struct Case
    {
        const char* installation;
        nlohmann::json extra;
        int status;
    };
    const Case cases[] = {
        {"a", {{"junk", std::string(20'000, 'j')}}, 413},
        {"a", {{"junk", "kept out"}}, 200},
        {"a", {{"hostname", 5}}, 400},
        {"b", {}, 200},
        {"c", {}, 200},
        {"d", {}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump().substr(0, 40));
        EXPECT_EQ(report(c.installation, c.extra).status, c.status);
    }
    const HttpResponse throttled = report("e");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_TRUE(throttled.header("Retry-After").has_value());
}

// Registering an address again before it is verified does not replace the pending registration's
// password.
TEST_F(ServerIntegration, ASecondRegistrationKeepsThePendingPassword)
{
    const QString email = uniqueEmail("pend");
    must(client().registerAccount(email, kPassword));
    const QString other = QStringLiteral("someone else 7");
    must(client().registerAccount(email, other));
    const QString code = server()->lastCodeFor(email);
    ASSERT_EQ(code.size(), 6);
    EXPECT_EQ(mustFail(client().verifyEmail(email, other, code)).message(), QStringLiteral("邮箱或密码错误"));
    EXPECT_EQ(must(client().verifyEmail(email, kPassword, code)).email, email);
}

// Its own server with a daily cap of two wrong reset codes per account: the cap holds across new codes
// and across a restart of the server, so even the right code waits for the next day.
TEST_F(ServerIntegration, WrongResetCodesAreCappedPerDayAcrossCodesAndRestarts)
{
    ServerProcess own;
    const QStringList args{QStringLiteral("--reset-failures-per-day"),     QStringLiteral("2"),
                           QStringLiteral("--code-resend-seconds"),        QStringLiteral("0"),
                           QStringLiteral("--address-failures-per-15min"), QStringLiteral("1000")};
    ASSERT_TRUE(own.start(args, databaseUrl())) << own.error().toStdString();
    const QString email = uniqueEmail("cap");
    registerVerified(email, kPassword, &own);
    const auto api = [&] { return ApiClient(own.baseUrl(), {10'000ms, 10'000ms}); };
    int mails = own.outboxCount();
    must(api().requestPasswordReset(email));
    ASSERT_TRUE(waitUntil([&] { return own.outboxCount() > mails; }));
    const QString first = own.lastCodeFor(email);
    const QString wrong =
        first == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(mustFail(api().resetPassword(email, wrong, QStringLiteral("brand new 5"))).message(),
                  QStringLiteral("重置码错误或已过期"));
    ASSERT_EQ(own.stop(), 0);
    ASSERT_TRUE(own.start(args, databaseUrl())) << own.error().toStdString();
    mails = own.outboxCount();
    must(api().requestPasswordReset(email)); // a new code, after the restart
    ASSERT_TRUE(waitUntil([&] { return own.outboxCount() > mails; }));
    const ApiException capped =
        mustFail(api().resetPassword(email, own.lastCodeFor(email), QStringLiteral("brand new 5")));
    EXPECT_GT(capped.retryAfterSeconds(), 0);
    EXPECT_EQ(must(api().login(email, kPassword)).email, email); // the password is unchanged
}

TEST_F(ServerIntegration, UpdateCheckAndCurrentUserAnswerTheClient)
{
    UpdateChecker checker(UpdateCheckerOptions{base(), 10'000ms});
    const UpdateInfo older = must(checker.checkForUpdate(QStringLiteral("0.9.0")));
    EXPECT_TRUE(older.hasUpdate);
    EXPECT_FALSE(older.forceUpdate);
    EXPECT_EQ(older.latestVersion, QStringLiteral("1.0.0"));
    EXPECT_FALSE(must(checker.checkForUpdate(QStringLiteral("1.0.0"))).hasUpdate);

    const QString email = uniqueEmail("me");
    const AuthSession s = registerVerified(email);
    EXPECT_EQ(must(client().fetchCurrentEmail(s.accessToken)), email);
    EXPECT_FALSE(run(client().fetchCurrentEmail(QStringLiteral("revoked"))).ok());
    // A verified address cannot be registered again.
    const ApiException again = mustFail(client().registerAccount(email, kPassword));
    EXPECT_EQ(again.message(), QStringLiteral("该邮箱已注册，请直接登录"));
}

// Its own server: low limits, so throttling shows without a thousand requests.
TEST_F(ServerIntegration, ThrottlingAnswers429WithRetryAfter)
{
    ServerProcess strict;
    ASSERT_TRUE(strict.start({QStringLiteral("--ip-requests-per-minute"), QStringLiteral("6"),
                              QStringLiteral("--address-failures-per-15min"), QStringLiteral("2")},
                             databaseUrl()))
        << strict.error().toStdString();
    const ApiClient api(strict.baseUrl(), {10'000ms, 10'000ms});
    const QString email = uniqueEmail("tao");
    must(api.registerAccount(email, kPassword)); // 1

    // Resending at once is refused until the resend delay has passed.
    const ApiException early = mustFail(api.resendVerification(email, kPassword)); // 2
    EXPECT_GT(early.retryAfterSeconds(), 0);
    EXPECT_LE(early.retryAfterSeconds(), 60);

    // Two wrong passwords lock the address for a while, whatever the password.
    mustFail(api.login(email, QStringLiteral("wrong password 1")));    // 3
    mustFail(api.login(email, QStringLiteral("wrong password 2")));    // 4
    const ApiException locked = mustFail(api.login(email, kPassword)); // 5
    EXPECT_GT(locked.retryAfterSeconds(), 0);

    // The client address is over its budget now: 429 with the header as well as the member.
    send(strict.baseUrl(), "POST", QStringLiteral("/api/auth/login"),
         R"({"email":"a@b.cd","password":"x"})"); // 6
    const HttpResponse r = send(strict.baseUrl(), "POST", QStringLiteral("/api/auth/login"),
                                R"({"email":"a@b.cd","password":"x"})");
    EXPECT_EQ(r.status, 429);
    ASSERT_TRUE(r.header("Retry-After").has_value());
    EXPECT_GT(r.header("Retry-After")->toInt(), 0);
    const ApiException e = ApiClient::errorFromResponse(r, ApiClient::decodeJsonObject(r));
    EXPECT_EQ(e.retryAfterSeconds(), r.header("Retry-After")->toInt());
    EXPECT_EQ(strict.stop(), 0); // SIGTERM ends it cleanly
}

// Its own server that trusts X-Forwarded-For, so one test plays several clients: wrong passwords lock
// out the client that sent them, not the owner signing in from elsewhere; and one client trying many
// addresses is stopped as a whole.
TEST_F(ServerIntegration, FailedSignInsLockOutOnlyTheClientThatMadeThem)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--trust-forwarded-for"), QStringLiteral("true"),
                           QStringLiteral("--address-failures-per-15min"), QStringLiteral("2"),
                           QStringLiteral("--client-failures-per-15min"), QStringLiteral("4")},
                          databaseUrl()))
        << own.error().toStdString();
    const QString email = uniqueEmail("own");
    registerVerified(email, kPassword, &own);
    const auto login = [&](const char* client, const QString& address, const QString& password) {
        const QByteArray body = QByteArray::fromStdString(
            nlohmann::json{{"email", address.toStdString()}, {"password", password.toStdString()}}.dump());
        return send(own.baseUrl(), "POST", QStringLiteral("/api/auth/login"), body, {},
                    {{"X-Forwarded-For", client}})
            .status;
    };
    const QString wrong = QStringLiteral("wrong password 1");
    EXPECT_EQ(login("10.0.0.1", email, wrong), 401);
    EXPECT_EQ(login("10.0.0.1", email, wrong), 401);
    EXPECT_EQ(login("10.0.0.1", email, kPassword), 429); // this client is locked out of the address
    EXPECT_EQ(login("10.0.0.2", email, kPassword), 200); // the owner elsewhere is not
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login("10.0.0.3", uniqueEmail("guess"), wrong), 401);
    EXPECT_EQ(login("10.0.0.3", email, kPassword), 429); // too many failures from this client in all
}

// A raw connection: the shutdown tests hold a request half-sent, which no HTTP client library does.
class RawConnection
{
public:
    bool open(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(5000);
    }
    void write(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.waitForBytesWritten(5000);
    }
    // Reads until `text` has arrived (true) or the peer closed / nothing came for 10 s (false).
    bool readUntil(const QByteArray& text)
    {
        while (!m_received.contains(text)) {
            if (!m_socket.waitForReadyRead(10'000))
                return m_received.append(m_socket.readAll()).contains(text);
            m_received += m_socket.readAll();
        }
        return true;
    }
    // Everything until the server closes the connection.
    QByteArray readToClose()
    {
        while (m_socket.state() == QAbstractSocket::ConnectedState && m_socket.waitForReadyRead(10'000))
            m_received += m_socket.readAll();
        m_received += m_socket.readAll();
        return m_received;
    }
    bool closedByPeer()
    {
        return !m_socket.waitForReadyRead(10'000) && m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// Its own server with few descriptors (hard limit 256) and a cap per client address: a crowd of idle
// connections from one address neither locks another address out nor sets off a stream of log lines.
TEST_F(ServerIntegration, ACrowdOfIdleConnectionsNeitherSpinsNorLocksOthersOut)
{
    struct Case
    {
        const char* what;
        const char* perAddress;
    };
    // The cap per address, and the total left by the descriptor limit.
    for (const Case& c : {Case{"per address", "100"}, Case{"in all", "100000"}}) {
        SCOPED_TRACE(c.what);
        ServerProcess own;
        own.launcher = {QStringLiteral("prlimit"), QStringLiteral("--nofile=256:256"), QStringLiteral("--")};
        own.captureLog = true;
        ASSERT_TRUE(
            own.start({QStringLiteral("--max-connections-per-address"), QString::fromLatin1(c.perAddress)},
                      databaseUrl()))
            << own.error().toStdString();
        std::vector<std::unique_ptr<QTcpSocket>> crowd;
        for (int i = 0; i < 400; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            crowd.back()->connectToHost(QHostAddress::LocalHost, own.port());
        }
        for (auto& socket : crowd)
            socket->waitForConnected(5000);

        QTcpSocket other;
        ASSERT_TRUE(other.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        other.connectToHost(QHostAddress::LocalHost, own.port());
        ASSERT_TRUE(other.waitForConnected(5000));
        other.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (other.state() == QAbstractSocket::ConnectedState && other.waitForReadyRead(10'000))
            answer += other.readAll();
        answer += other.readAll();
        if (std::string(c.perAddress) == "100") {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
        } else {
            // Every descriptor is taken by the crowd: the other address is refused rather than left
            // waiting, and served once the crowd leaves.
            crowd.clear();
            EXPECT_TRUE(waitUntil(
                [&] {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, own.port());
                    probe.waitForConnected(1000);
                    probe.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                    QByteArray a;
                    while (probe.state() == QAbstractSocket::ConnectedState && probe.waitForReadyRead(2000))
                        a += probe.readAll();
                    a += probe.readAll();
                    return a.startsWith("HTTP/1.1 200");
                },
                20'000));
        }
        EXPECT_LT(own.log().count('\n'), 20) << own.log().left(2000).toStdString();
        EXPECT_EQ(own.stop(), 0);
    }
}

// Sign-in requests wait for the password hashing threads in a bounded queue: beyond it they are
// answered 503 with Retry-After at once, and a sync request goes through meanwhile.
TEST_F(ServerIntegration, SignInsBeyondTheHashQueueAreTurnedAwayAndSyncGoesOn)
{
    ServerProcess own;
    ASSERT_TRUE(
        own.start({QStringLiteral("--hash-workers"), QStringLiteral("1"), QStringLiteral("--hash-queue"),
                   QStringLiteral("1"), QStringLiteral("--password-hash-cost"), QStringLiteral("production")},
                  databaseUrl()))
        << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("queue"), kPassword, &own);
    const QByteArray body = R"({"email":"nobody@example.com","password":"wrong password"})";
    const QByteArray login = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nConnection: close\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<RawConnection>> logins;
    for (int i = 0; i < 6; ++i) {
        logins.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(logins.back()->open(own.port()));
    }
    for (auto& c : logins)
        c->write(login);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status, 200);
    int busy = 0, refused = 0;
    for (auto& c : logins) {
        const QByteArray answer = c->readToClose();
        if (answer.startsWith("HTTP/1.1 503")) {
            ++busy;
            EXPECT_TRUE(answer.contains("Retry-After: 1")) << answer.toStdString();
        } else {
            ++refused;
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
        }
    }
    EXPECT_GE(busy, 1);
    EXPECT_GE(refused, 1);
}

// Changing the password costs two hashes: it is throttled per client like the sign-in.
TEST_F(ServerIntegration, ChangePasswordIsThrottledPerClient)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--ip-requests-per-minute"), QStringLiteral("3")}, databaseUrl()))
        << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("chg"), kPassword, &own); // two requests
    const QByteArray body = R"({"old_password":"not the password","new_password":"new password 9"})";
    EXPECT_EQ(
        send(own.baseUrl(), "POST", QStringLiteral("/api/auth/change-password"), body, s.accessToken).status,
        400);
    const HttpResponse r =
        send(own.baseUrl(), "POST", QStringLiteral("/api/auth/change-password"), body, s.accessToken);
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.header("Retry-After").has_value());
}

// True once the listening socket is gone (the server has begun to stop).
bool refusesConnections(quint16 port)
{
    return waitUntil(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            probe.waitForConnected(1000);
            return probe.error() == QAbstractSocket::ConnectionRefusedError;
        },
        10'000);
}

const QByteArray kUpdateCheckBody = R"({"current_version":"0.9.0","platform":"linux"})";

QByteArray updateCheckHead(bool expectContinue)
{
    return "POST /api/app/update-check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           QByteArray::number(kUpdateCheckBody.size()) + "\r\n" +
           (expectContinue ? QByteArray("Expect: 100-continue\r\n") : QByteArray()) + "\r\n";
}

// PostgreSQL only: with every database process stopped, the health check answers 503 within its bound,
// the update check still answers, a sync request fails after the time-out instead of hanging, and the
// server is whole again once the database answers.
TEST_F(ServerIntegration, AFrozenDatabaseDoesNotHangTheServer)
{
    if (!usePostgres()) GTEST_SKIP() << "PostgreSQL only";
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--db-timeout-seconds"), QStringLiteral("2")}, databaseUrl()))
        << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("frozen"), kPassword, &own);
    ASSERT_TRUE(postgres()->freeze(true));
    struct Thaw
    {
        ~Thaw() { postgres()->freeze(false); }
    } thaw;
    const HttpResponse health = send(own.baseUrl(), "GET", QStringLiteral("/healthz"));
    const HttpResponse update =
        send(own.baseUrl(), "POST", QStringLiteral("/api/app/update-check"), kUpdateCheckBody);
    const HttpResponse list = send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    postgres()->freeze(false);
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(update.status, 200);
    EXPECT_EQ(list.status, 500);
    EXPECT_TRUE(waitUntil(
        [&] {
            return send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status ==
                   200;
        },
        20'000));
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
}

// SIGTERM while a request is half-received: it is still read, handled and answered in full, the
// listening socket is closed at once, an idle keep-alive connection is closed, and the process exits 0.
TEST_F(ServerIntegration, StopSignalFinishesTheRequestInFlight)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--latest-version"), QStringLiteral("1.2.0")}, databaseUrl()))
        << own.error().toStdString();

    RawConnection idle; // a finished keep-alive exchange, then silence
    ASSERT_TRUE(idle.open(own.port()));
    idle.write(updateCheckHead(false) + kUpdateCheckBody);
    ASSERT_TRUE(idle.readUntil("\"latest_version\":\"1.2.0\""));

    RawConnection slow;
    ASSERT_TRUE(slow.open(own.port()));
    // The interim answer proves the server holds the request head before the signal arrives.
    slow.write(updateCheckHead(true));
    ASSERT_TRUE(slow.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));

    own.terminate();
    EXPECT_TRUE(refusesConnections(own.port()));
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_EQ(own.waitForExit(200), -1) << "exited before the request in flight was answered";

    slow.write(kUpdateCheckBody);
    const QByteArray answer = slow.readToClose();
    EXPECT_TRUE(answer.contains("HTTP/1.1 200 OK\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\"latest_version\":\"1.2.0\"")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\"has_update\":true")) << answer.toStdString();
    EXPECT_TRUE(answer.toLower().contains("connection: close")) << answer.toStdString();
    EXPECT_EQ(own.waitForExit(10'000), 0);
}

// A client that never finishes its request does not hold the stop past the grace period.
TEST_F(ServerIntegration, StopSignalDoesNotWaitPastTheGracePeriod)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--shutdown-grace-seconds"), QStringLiteral("0")}, databaseUrl()))
        << own.error().toStdString();
    RawConnection stalled;
    ASSERT_TRUE(stalled.open(own.port()));
    stalled.write(updateCheckHead(true));
    ASSERT_TRUE(stalled.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    own.terminate();
    EXPECT_EQ(own.waitForExit(10'000), 0);
    EXPECT_TRUE(stalled.closedByPeer());
}

// The rows of one statement on the database a server uses (SQLite file or the suite's PostgreSQL), one a
// line: what is stored at rest, and records aged by hand where a test cannot wait.
QByteArray storedRows(const ServerProcess& on, TempPostgres* postgres, const QString& sql)
{
    if (postgres) return postgres->query(sql);
    sqlite3* db = nullptr;
    const QByteArray path = (on.dataDir() + QStringLiteral("/quillo.sqlite3")).toUtf8();
    QByteArray out;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10'000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                out += QByteArray(text ? text : "") + '\n';
            }
        else
            ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

QByteArray accountPost(const QString& token, const QString& id)
{
    const QByteArray body = QByteArray::fromStdString(accountToJson(account(id, QStringLiteral("n"))).dump());
    return "POST /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " +
           token.toUtf8() + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

// Uploads of new ids at once, over a limit of five: no more than five are stored, and as many were
// answered 200 as are stored.
TEST_F(ServerIntegration, ConcurrentUploadsStayWithinTheAccountLimit)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--max-accounts-per-user"), QStringLiteral("5"),
                           QStringLiteral("--workers"), QStringLiteral("16"),
                           QStringLiteral("--db-connections"), QStringLiteral("16")},
                          databaseUrl()))
        << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("race"), kPassword, &own);
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < 40; ++i) {
        uploads.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(uploads.back()->open(own.port()));
    }
    for (size_t i = 0; i < uploads.size(); ++i)
        uploads[i]->write(accountPost(s.accessToken, QStringLiteral("id-%1").arg(i)));
    int stored = 0;
    for (auto& c : uploads)
        if (c->readToClose().startsWith("HTTP/1.1 200")) ++stored;
    const HttpResponse list = send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    ASSERT_EQ(list.status, 200);
    const size_t listed = nlohmann::json::parse(list.body.toStdString()).size();
    EXPECT_EQ(listed, 5u);
    EXPECT_EQ(stored, 5);
}

// PostgreSQL only: after the database server restarts, the first request on each pooled session is
// answered as usual, not with a 500.
TEST_F(ServerIntegration, PooledSessionsSurviveADatabaseRestart)
{
    if (!usePostgres()) GTEST_SKIP() << "PostgreSQL only";
    ServerProcess own;
    ASSERT_TRUE(own.start({QStringLiteral("--db-connections"), QStringLiteral("4"),
                           QStringLiteral("--workers"), QStringLiteral("4")},
                          databaseUrl()))
        << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("restart"), kPassword, &own);
    ASSERT_TRUE(postgres()->restart());
    // Four at once, then one by one: every pooled session is used again.
    std::vector<std::unique_ptr<RawConnection>> lists;
    const QByteArray get = "GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           s.accessToken.toUtf8() + "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
        lists.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(lists.back()->open(own.port()));
    }
    for (auto& c : lists)
        c->write(get);
    for (auto& c : lists) {
        const QByteArray answer = c->readToClose();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(300).toStdString();
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status, 200);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
}

// A Transfer-Encoding whose last coding is not chunked is refused: the request hidden after the head is
// never run. Chunked bodies are read as before.
TEST_F(ServerIntegration, ATransferEncodingNotEndingInChunkedIsRefused)
{
    const QByteArray hidden = "GET /api/app/update-check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const QByteArray chunked =
        QByteArray::number(kUpdateCheckBody.size(), 16) + "\r\n" + kUpdateCheckBody + "\r\n0\r\n\r\n";
    struct Case
    {
        const char* encoding;
        QByteArray body;
        const char* status;
    };
    const Case cases[] = {
        {"gzip", hidden, "HTTP/1.1 400"},
        {"chunked, gzip", hidden, "HTTP/1.1 400"},
        {"identity", hidden, "HTTP/1.1 400"},
        {"chunked", chunked, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        RawConnection raw;
        ASSERT_TRUE(raw.open(static_cast<quint16>(QUrl(base()).port())));
        // Keep-alive, so that bytes read as a next request would be answered too; the chunked request
        // closes after its answer.
        raw.write(QByteArray("POST /api/app/update-check HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                  (c.body == chunked ? QByteArray("Connection: close\r\n") : QByteArray()) +
                  "Content-Type: application/json\r\nTransfer-Encoding: " + c.encoding + "\r\n\r\n" + c.body);
        const QByteArray answer = raw.readToClose();
        EXPECT_TRUE(answer.startsWith(c.status)) << answer.left(300).toStdString();
        EXPECT_EQ(answer.count("HTTP/1.1 "), 1) << answer.toStdString();
    }
}

// The request head may take 16 KiB; beyond, 431.
TEST_F(ServerIntegration, RequestHeadsUpTo16KiBAreAcceptedBeyondThat431)
{
    struct Case
    {
        int padding;
        const char* status;
    };
    for (const Case& c :
         {Case{8 * 1024, "HTTP/1.1 200"}, Case{15 * 1024, "HTTP/1.1 200"}, Case{17 * 1024, "HTTP/1.1 431"}}) {
        SCOPED_TRACE(c.padding);
        RawConnection raw;
        ASSERT_TRUE(raw.open(static_cast<quint16>(QUrl(base()).port())));
        raw.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + QByteArray(c.padding, 'p') +
                  "\r\nConnection: close\r\n\r\n");
        const QByteArray answer = raw.readToClose();
        EXPECT_TRUE(answer.startsWith(c.status)) << answer.left(200).toStdString();
    }
}

// A request held on a worker by a mail relay that never answers does not hold the stop past the grace
// period.
TEST_F(ServerIntegration, TheGracePeriodBoundsTheStopEvenWithAWorkerHeld)
{
    QTcpServer relay; // accepts, then says nothing: the mail is still being sent when the stop comes
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    ServerProcess own;
    ASSERT_TRUE(own.start(
        {QStringLiteral("--shutdown-grace-seconds"), QStringLiteral("1"), QStringLiteral("--smtp-url"),
         QStringLiteral("smtp://127.0.0.1:%1").arg(relay.serverPort()), QStringLiteral("--smtp-tls"),
         QStringLiteral("off"), QStringLiteral("--smtp-timeout-seconds"), QStringLiteral("120")},
        databaseUrl()))
        << own.error().toStdString();
    const QByteArray body = QByteArray::fromStdString(nlohmann::json{
        {"email", uniqueEmail("held").toStdString()},
        {"password", kPassword.toStdString()}}.dump());
    RawConnection held;
    ASSERT_TRUE(held.open(own.port()));
    held.write("POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(relay.waitForNewConnection(20'000)); // the worker is now in the mail relay's hands
    QElapsedTimer timer;
    timer.start();
    own.terminate();
    EXPECT_NE(own.waitForExit(6'000), -1) << "still running " << timer.elapsed() << " ms after SIGTERM";
    EXPECT_LT(timer.elapsed(), 4'000);
}

// The health check writes: with the data directory gone it answers 503, and 200 again once it is back.
TEST_F(ServerIntegration, TheHealthCheckFailsWhenTheDataDirectoryCannotBeWritten)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({}, databaseUrl())) << own.error().toStdString();
    ASSERT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
    const QString moved = own.dataDir() + QStringLiteral(".moved");
    ASSERT_TRUE(QDir().rename(own.dataDir(), moved));
    const HttpResponse away = send(own.baseUrl(), "GET", QStringLiteral("/healthz"));
    ASSERT_TRUE(QDir().rename(moved, own.dataDir()));
    EXPECT_EQ(away.status, 503);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
    // Nothing of the probe is left behind.
    EXPECT_TRUE(
        QDir(own.dataDir()).entryList({QStringLiteral(".health-*")}, QDir::Files | QDir::Hidden).isEmpty());
}

// Lookalike addresses (full-width letters, a non-breaking or ideographic space around it) are one user.
TEST_F(ServerIntegration, LookalikeAddressesAreOneUser)
{
    const QString local = QStringLiteral("look") + QUuid::createUuid().toString(QUuid::Id128).left(10);
    const QString email = local + QStringLiteral("@example.com");
    registerVerified(email);
    QString wide;
    for (const QChar c : local)
        wide += c.isLetterOrNumber() && c.unicode() < 0x80 ? QChar(c.unicode() - 0x21 + 0xFF01) : c;
    const QString lookalikes[] = {
        QChar(0x00A0) + email + QChar(0x00A0),
        wide + QStringLiteral("@ｅｘａｍｐｌｅ.ｃｏｍ"),
        QChar(0x3000) + email.toUpper(),
    };
    for (const QString& l : lookalikes) {
        SCOPED_TRACE(l.toStdString());
        EXPECT_EQ(must(client().login(l, kPassword)).email, email);
        const HttpResponse again =
            send(base(), "POST", QStringLiteral("/api/auth/register"),
                 QByteArray::fromStdString(
                     nlohmann::json{{"email", l.toStdString()}, {"password", "other password 5"}}.dump()));
        EXPECT_EQ(again.status, 409);
    }
}

// A token unused for longer than the idle time (its last use moved back in the database) is refused
// with 401, which the app takes as "sign in again"; a token in use is not.
TEST_F(ServerIntegration, ATokenUnusedForLongMustSignInAgain)
{
    const QString email = uniqueEmail("idle");
    Device idle(base()), busy(base());
    const AuthSession first = registerVerified(email);
    signIn(idle, first);
    signIn(busy, must(client().login(email, kPassword)));
    const QByteArray idleHash =
        QCryptographicHash::hash(first.accessToken.toUtf8(), QCryptographicHash::Sha256).toHex();
    storedRows(
        *server(), postgres().get(),
        QStringLiteral("UPDATE tokens SET last_used_at = last_used_at - 91 * 86400 WHERE token_hash = '%1'")
            .arg(QString::fromLatin1(idleHash)));
    idle.sync();
    EXPECT_EQ(idle.snapshot().error, QStringLiteral("auth"));
    busy.sync();
    EXPECT_FALSE(busy.snapshot().error.has_value());
}

// Device reports are sealed with the server key like the accounts: nothing of them is readable at rest.
TEST_F(ServerIntegration, DeviceReportsAreSealedAtRest)
{
    const QByteArray body =
        R"({"installation_id":"sealed-report-1","hostname":"desk-of-mei-7","model":"X1"})";
    ASSERT_EQ(send(base(), "PUT", QStringLiteral("/api/devices/current"), body).status, 200);
    const QByteArray rows = storedRows(*server(), postgres().get(),
                                       QStringLiteral("SELECT report FROM devices WHERE installation_id = "
                                                      "'sealed-report-1'"));
    ASSERT_FALSE(rows.trimmed().isEmpty());
    EXPECT_FALSE(rows.contains("desk-of-mei-7")) << rows.toStdString();
    EXPECT_FALSE(rows.contains("hostname")) << rows.toStdString();
}

// Runs quillo-server with an operator command on the data of `on` (and the suite's database); its
// standard output, and the exit code in `code`.
QByteArray operatorCommand(const ServerProcess& on, const QString& database, QStringList args, int* code)
{
    args << QStringLiteral("--data-dir") << on.dataDir();
    if (!database.isEmpty()) args << QStringLiteral("--database") << database;
    QProcess p;
    p.start(QStringLiteral(QUILLO_SERVER_BINARY), args);
    p.waitForFinished(60'000);
    *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

// The operator's commands: counts, the list of users, revoking a user's tokens and deleting a user with
// everything of theirs.
TEST_F(ServerIntegration, TheOperatorListsCountsRevokesAndDeletes)
{
    ServerProcess own;
    ASSERT_TRUE(own.start({}, databaseUrl())) << own.error().toStdString();
    const QString email = uniqueEmail("ops");
    const AuthSession s = registerVerified(email, kPassword, &own);
    ASSERT_EQ(send(own.baseUrl(), "POST", QStringLiteral("/api/accounts"),
                   QByteArray::fromStdString(
                       accountToJson(account(QStringLiteral("a"), QStringLiteral("n"))).dump()),
                   s.accessToken)
                  .status,
              200);
    int code = 0;
    const QByteArray users =
        operatorCommand(own, databaseUrl(), {QStringLiteral("admin"), QStringLiteral("list-users")}, &code);
    EXPECT_EQ(code, 0);
    const QByteArray line = users.mid(users.indexOf(email.toUtf8()));
    EXPECT_TRUE(line.startsWith(QByteArray(email.toUtf8() + "\tyes\t"))) << users.toStdString();
    EXPECT_TRUE(line.left(line.indexOf('\n')).endsWith("\t1\t1"))
        << users.toStdString(); // 1 account, 1 token
    const QByteArray counts =
        operatorCommand(own, databaseUrl(), {QStringLiteral("admin"), QStringLiteral("counts")}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(counts.contains("users\t") && counts.contains("accounts\t")) << counts.toStdString();

    operatorCommand(own, databaseUrl(), {QStringLiteral("admin"), QStringLiteral("revoke-tokens"), email},
                    &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status, 401);
    const AuthSession again = must(ApiClient(own.baseUrl(), {10'000ms, 10'000ms}).login(email, kPassword));

    operatorCommand(own, databaseUrl(), {QStringLiteral("admin"), QStringLiteral("delete-user"), email},
                    &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, again.accessToken).status, 401);
    EXPECT_FALSE(run(ApiClient(own.baseUrl(), {10'000ms, 10'000ms}).login(email, kPassword)).ok());
    operatorCommand(own, databaseUrl(), {QStringLiteral("admin"), QStringLiteral("delete-user"), email},
                    &code);
    EXPECT_EQ(code, 1); // no such user any more
}

// A user deletes their own account with the password (a wrong one changes nothing); the token, the
// accounts and the sign-in go with it.
TEST_F(ServerIntegration, AUserDeletesTheirOwnAccountWithThePassword)
{
    const QString email = uniqueEmail("bye");
    const AuthSession s = registerVerified(email);
    ASSERT_EQ(send(base(), "POST", QStringLiteral("/api/accounts"),
                   QByteArray::fromStdString(
                       accountToJson(account(QStringLiteral("a"), QStringLiteral("n"))).dump()),
                   s.accessToken)
                  .status,
              200);
    EXPECT_EQ(send(base(), "DELETE", QStringLiteral("/api/auth/me"), R"({"password":"not the password"})",
                   s.accessToken)
                  .status,
              400);
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status, 200);
    EXPECT_EQ(send(base(), "DELETE", QStringLiteral("/api/auth/me"), R"({"password":"x"})",
                   QStringLiteral("made-up"))
                  .status,
              401);
    const QByteArray body =
        QByteArray::fromStdString(nlohmann::json{{"password", kPassword.toStdString()}}.dump());
    EXPECT_EQ(send(base(), "DELETE", QStringLiteral("/api/auth/me"), body, s.accessToken).status, 200);
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken).status, 401);
    EXPECT_EQ(mustFail(client().login(email, kPassword)).message(), QStringLiteral("邮箱或密码错误"));
    // The address may be registered afresh, with nothing of the old account.
    const AuthSession fresh = registerVerified(email);
    EXPECT_EQ(send(base(), "GET", QStringLiteral("/api/accounts"), {}, fresh.accessToken).body,
              QByteArray("[]"));
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// GET /metrics on its own address, in the Prometheus text format; off by default and never on the
// service's address.
TEST_F(ServerIntegration, MetricsAreServedOnTheirOwnAddressOnly)
{
    ServerProcess own;
    const quint16 port = freePort();
    ASSERT_TRUE(own.start({QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:%1").arg(port)},
                          databaseUrl()))
        << own.error().toStdString();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/healthz")).status, 200);
    EXPECT_EQ(
        send(own.baseUrl(), "GET", QStringLiteral("/api/accounts/x%2Fy"), {}, QStringLiteral("t")).status,
        405);
    EXPECT_EQ(send(own.baseUrl(), "GET", QStringLiteral("/metrics")).status, 404);
    const HttpResponse m =
        send(QStringLiteral("http://127.0.0.1:%1").arg(port), "GET", QStringLiteral("/metrics"));
    ASSERT_EQ(m.status, 200);
    const QByteArray text = m.body;
    EXPECT_TRUE(text.contains("quillo_http_requests_total{route=\"/healthz\",status=\"200\"} 3\n"))
        << text.toStdString();
    // One series for every account id, never the raw path.
    EXPECT_TRUE(text.contains("quillo_http_requests_total{route=\"/api/accounts/{id}\",status=\"405\"} 1\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("quillo_http_requests_total{route=\"other\",status=\"404\"} 1\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("x%2Fy"));
    EXPECT_TRUE(text.contains("quillo_http_request_duration_seconds_bucket{le=\"+Inf\"} 5\n"))
        << text.toStdString();
    for (const char* name :
         {"quillo_hash_queue ", "quillo_open_connections ", "quillo_database_errors_total 0"})
        EXPECT_TRUE(text.contains(name)) << name;
    EXPECT_EQ(send(QStringLiteral("http://127.0.0.1:%1").arg(port), "GET", QStringLiteral("/healthz")).status,
              404);
    // Off by default.
    ServerProcess plain;
    ASSERT_TRUE(plain.start({}, databaseUrl())) << plain.error().toStdString();
    EXPECT_EQ(send(plain.baseUrl(), "GET", QStringLiteral("/metrics")).status, 404);
}

// SQLite: an online backup while the service runs, restored after it stopped: the records of the backup
// are back (and open), later ones gone; a backup sealed with another key is refused.
TEST_F(ServerIntegration, ABackupIsRestoredOnlyWithItsServerKey)
{
    if (usePostgres()) GTEST_SKIP() << "SQLite only (PostgreSQL: pg_dump)";
    ServerProcess own;
    ASSERT_TRUE(own.start({}, {})) << own.error().toStdString();
    const AuthSession s = registerVerified(uniqueEmail("backup"), kPassword, &own);
    const auto post = [&](const char* id) {
        return send(own.baseUrl(), "POST", QStringLiteral("/api/accounts"),
                    QByteArray::fromStdString(
                        accountToJson(account(QString::fromLatin1(id), QStringLiteral("n"))).dump()),
                    s.accessToken)
            .status;
    };
    ASSERT_EQ(post("before"), 200);
    QTemporaryDir elsewhere;
    const QString file = elsewhere.path() + QStringLiteral("/quillo.backup");
    int code = 0;
    operatorCommand(own, {}, {QStringLiteral("backup"), QStringLiteral("--to"), file}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(QFile(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    operatorCommand(own, {}, {QStringLiteral("backup"), QStringLiteral("--to"), file}, &code);
    EXPECT_NE(code, 0); // never over an existing file
    ASSERT_EQ(post("after"), 200);

    operatorCommand(own, {}, {QStringLiteral("restore"), QStringLiteral("--from"), file}, &code);
    EXPECT_NE(code, 0); // the service still runs
    ASSERT_EQ(own.stop(), 0);

    // Another server's backup: sealed with another key.
    ServerProcess other;
    ASSERT_TRUE(other.start({}, {})) << other.error().toStdString();
    const QString otherFile = elsewhere.path() + QStringLiteral("/other.backup");
    operatorCommand(other, {}, {QStringLiteral("backup"), QStringLiteral("--to"), otherFile}, &code);
    ASSERT_EQ(code, 0);
    operatorCommand(own, {}, {QStringLiteral("restore"), QStringLiteral("--from"), otherFile}, &code);
    EXPECT_EQ(code, 1);

    operatorCommand(own, {}, {QStringLiteral("restore"), QStringLiteral("--from"), file}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(own.start({}, {})) << own.error().toStdString();
    const HttpResponse list = send(own.baseUrl(), "GET", QStringLiteral("/api/accounts"), {}, s.accessToken);
    ASSERT_EQ(list.status, 200);
    const auto ids = nlohmann::json::parse(list.body.toStdString());
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0]["id"], "before");
}

} // namespace
