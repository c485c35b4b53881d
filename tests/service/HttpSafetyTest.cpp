// The HTTP layer on its own: no cookies kept, no redirect to another origin, no truncated body taken for
// an answer, nothing sent in clear to another machine, no answer larger than its limit.
#include "app/service/ApiClient.h"
#include "app/service/HttpClient.h"
#include "app/service/RemoteAccounts.h"
#include "app/service/ServiceErrors.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestText.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace quillo;
using quillo::test::FakeAccountService;
using quillo::test::LogCapture;
using quillo::test::run;
using quillo::test::str;
using namespace std::chrono_literals;

namespace {

// A server that answers every request with the same raw bytes and then closes the connection.
class RawServer : public QObject
{
public:
    // Passing port 0 to listen lets the system pick a free port, so several servers can exist at
    // once without clashing; baseUrl reads the chosen port back.
    explicit RawServer(QByteArray answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The request is drained but not parsed. The answer therefore goes out as soon as
                // bytes arrive, whatever the path, the method or the headers are.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write(m_answer);
                    socket->flush();
                    // disconnectFromHost lets pending bytes go out before it closes, so a large
                    // answer is not cut by the server itself. The close also marks the end of a
                    // body that has no Content-Length.
                    socket->disconnectFromHost();
                });
                // The server owns the sockets it hands out and would hold them until its own end;
                // deleteLater frees each one when its connection closes.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

// Sends the same request twice because the first answer sets a cookie for every path of the
// service. A client with a working cookie jar would return it on the second request, so that is
// the one examined.
TEST(HttpLayer, CookiesAreNeitherKeptNorSent)
{
    FakeAccountService service;
    service.script("GET", str(u"/api/accounts"),
                   FakeAccountService::json(200, "[]", {{"Set-Cookie", "session=abc; Path=/"}}));
    HttpRequest request{"GET", QUrl(service.baseUrl() + u"/api/accounts"), {}, {}};
    ASSERT_TRUE(run(sendHttpRequest(request, 2000ms)).ok());
    ASSERT_TRUE(run(sendHttpRequest(request, 2000ms)).ok());
    const auto requests = service.requests("GET", str(u"/api/accounts"));
    // Must stop the test on failure, since the next check indexes the second request.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[1].header("Cookie").has_value());
}

// Status 307 keeps the method and the body, so a client that followed it would deliver the bearer
// token or the password to the second service as a POST on the same path. Both ways of sending are
// tried: sendSyncRequest directly, and a login through ApiClient.
TEST(HttpLayer, ARedirectToAnotherOriginIsNotFollowed)
{
    FakeAccountService service;
    FakeAccountService elsewhere;
    const QByteArray target = (elsewhere.baseUrl() + u"/api/accounts").toUtf8();
    service.script("POST", str(u"/api/accounts"), FakeAccountService::json(307, "", {{"Location", target}}),
                   -1);
    service.script("POST", str(u"/api/auth/login"),
                   FakeAccountService::json(
                       307, "", {{"Location", (elsewhere.baseUrl() + u"/api/auth/login").toUtf8()}}),
                   -1);

    HttpRequest sync{"POST",
                     QUrl(service.baseUrl() + u"/api/accounts"),
                     {ApiClient::bearerHeader(str(u"secret-token"))},
                     "{}"};
    // The sync path does not treat the redirect as a success or a network failure: it comes back
    // as a SyncFailure of category server.
    const auto failure = run(sendSyncRequest(sync, false, 2000ms)).errorAs<SyncFailure>();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->category(), SyncCategory::server);

    const ApiClient client(service.baseUrl(), {2000ms, 2000ms});
    // The login path turns the same 307 into an ApiException carrying the general "service
    // unavailable, try again later" text for the user.
    const auto refused = run(client.login(str(u"a@example.com"), str(u"pw"))).errorAs<ApiException>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message(), str(u"服务暂时不可用，请稍后重试"));

    // An error result alone would not prove that nothing was sent on, so the second service is
    // asked what it received.
    EXPECT_TRUE(elsewhere.requests("POST", str(u"/api/accounts")).isEmpty());
    EXPECT_TRUE(elsewhere.requests("POST", str(u"/api/auth/login")).isEmpty());
}

// The header announces 100 bytes but only the 7 bytes of the opening fragment follow before the
// close. The status is 200, so the missing length is the one sign that the answer is incomplete,
// and it has to be reported before anyone tries to parse the body.
TEST(HttpLayer, ABodyCutShortIsAConnectionFailure)
{
    RawServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[{\"id\":");
    HttpRequest request{"GET", QUrl(server.baseUrl() + u"/api/accounts"), {}, {}};
    const auto outcome = run(sendSyncRequest(request, false, 2000ms));
    EXPECT_TRUE(outcome.errorAs<ConnectionFailure>().has_value());
    EXPECT_FALSE(outcome.ok());
}

struct AddressCase
{
    const char* url;
    bool allowed;
};

class ServiceAddress : public ::testing::TestWithParam<AddressCase>
{
};

// The URL is added to the failure text because the parameter's index would not tell which address
// was judged wrongly.
TEST_P(ServiceAddress, OnlyHttpsOrThisMachineIsAllowed)
{
    EXPECT_EQ(isAllowedServiceUrl(QUrl(QString::fromUtf8(GetParam().url))), GetParam().allowed)
        << GetParam().url;
}

// Over https another host is fine and the scheme may be in capitals. Plain http passes for
// localhost, ::1 and addresses beginning with 127, such as 127.9.8.7. The names
// localhost.example.net and 127.0.0.1.example.net show why the host must be compared whole: a
// prefix test would let them through. A loopback host does not rescue ftp, and https without a
// host is refused.
INSTANTIATE_TEST_SUITE_P(
    HttpLayer, ServiceAddress,
    ::testing::Values(
        AddressCase{"https://api.quillo.app", true}, AddressCase{"HTTPS://sync.example.net:8443", true},
        AddressCase{"http://127.0.0.1:8080", true}, AddressCase{"http://127.9.8.7", true},
        AddressCase{"http://localhost:3000", true}, AddressCase{"http://[::1]:80", true},
        AddressCase{"http://sync.example.net", false}, AddressCase{"http://203.0.113.5:80", false},
        AddressCase{"http://localhost.example.net", false},
        AddressCase{"http://127.0.0.1.example.net", false}, AddressCase{"ftp://127.0.0.1", false},
        AddressCase{"file:///tmp/x", false}, AddressCase{"https://", false}));

// Tries three calls with something secret in them: a sync request, a login and a lookup of the
// current e-mail. The first must fail as InsecureAddress, the other two as an ApiException whose
// text mentions https.
TEST(HttpLayer, PlainHttpToAnotherMachineSendsNothingAndSaysWhy)
{
    LogCapture log;
    const QString base = str(u"http://sync.example.net");
    HttpRequest sync{
        "GET", QUrl(base + u"/api/accounts"), {ApiClient::bearerHeader(str(u"secret-token"))}, {}};
    EXPECT_TRUE(run(sendSyncRequest(sync, false, 2000ms)).errorAs<InsecureAddress>().has_value());

    const ApiClient client(base, {2000ms, 2000ms});
    const auto refused = run(client.login(str(u"a@example.com"), str(u"pw"))).errorAs<ApiException>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->message().contains(u"https")) << refused->message().toStdString();
    const auto me = run(client.fetchCurrentEmail(str(u"secret-token"))).errorAs<ApiException>();
    ASSERT_TRUE(me.has_value());
    EXPECT_TRUE(me->message().contains(u"https"));

    // One log line names the host (never the token).
    int mentions = 0;
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(u"secret-token"));
        if (line.contains(u"sync.example.net")) ++mentions;
    }
    // Three calls were refused above, so a count of one also shows that the warning is not
    // repeated for each of them.
    EXPECT_EQ(mentions, 1);
}

// An answer over the limit, announced by its length or not, is refused rather than read whole.
TEST(HttpLayer, AnAnswerLargerThanTheLimitIsRefused)
{
    const QByteArray body(kMaxAnswerBytes + 1024, ' ');
    const QByteArray withLength = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n";
    // Without a Content-Length the client can't refuse from the header alone; it has to count the
    // bytes as they come in.
    const QByteArray withoutLength =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    for (const QByteArray& head : QList<QByteArray>{withLength, withoutLength}) {
        RawServer server(head + body);
        HttpRequest request{"GET", QUrl(server.baseUrl() + u"/api/accounts"), {}, {}};
        // The long timeout leaves room to transfer the large body, so a slow machine does not turn
        // the expected FormatError into a timeout.
        const auto outcome = run(sendSyncRequest(request, false, 20000ms));
        EXPECT_TRUE(outcome.errorAs<FormatError>().has_value()) << head.toStdString();
    }
}

TEST(HttpLayer, AnAccountListLongerThanTheServiceKeepsIsRefused)
{
    FakeAccountService service;
    std::string list = "[";
    // The bound is inclusive, which gives one account more than the limit: with a limit of 2 the
    // ids would be a0, a1 and a2.
    for (size_t i = 0; i <= kMaxRemoteAccounts; ++i) {
        if (i) list += ',';
        list += R"({"id":"a)" + std::to_string(i) +
                R"(","issuer":"I","name":"n","secret":"JBFHX9CSUMMI2IFV",)"
                R"("algorithm":"SHA1","digits":6,"period":30})";
    }
    list += "]";
    service.script("GET", str(u"/api/accounts"),
                   FakeAccountService::json(200, QByteArray::fromStdString(list)));
    const SyncEndpoint endpoint{service.baseUrl(), str(u"token"), 20000ms};
    const auto outcome = run(listRemoteAccounts(endpoint));
    const auto failure = outcome.errorAs<FormatError>();
    ASSERT_TRUE(failure.has_value());
    // An answer over the byte limit is a FormatError too, so the message is what shows that the
    // number of accounts was the reason.
    EXPECT_EQ(failure->message(), str(u"Account list too long"));
}

} // namespace
