// The HTTP layer on its own: no cookies kept, no redirect to another origin, no truncated body taken for
// an answer.
#include "app/service/ApiClient.h"
#include "app/service/HttpClient.h"
#include "app/service/RemoteAccounts.h"
#include "app/service/ServiceErrors.h"
#include "tests/support/Await.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/TestText.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace quillo;
using quillo::test::FakeAccountService;
using quillo::test::run;
using quillo::test::str;
using namespace std::chrono_literals;

namespace {

// A server that answers every request with the same raw bytes and then closes the connection.
class RawServer : public QObject
{
public:
    explicit RawServer(QByteArray answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write(m_answer);
                    socket->flush();
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

TEST(HttpLayer, CookiesAreNeitherKeptNorSent)
{
    FakeAccountService service;
    service.script("GET", str(u"/api/accounts"),
                   FakeAccountService::json(200, "[]", {{"Set-Cookie", "session=abc; Path=/"}}));
    HttpRequest request{"GET", QUrl(service.baseUrl() + u"/api/accounts"), {}, {}};
    ASSERT_TRUE(run(sendHttpRequest(request, 2000ms)).ok());
    ASSERT_TRUE(run(sendHttpRequest(request, 2000ms)).ok());
    const auto requests = service.requests("GET", str(u"/api/accounts"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[1].header("Cookie").has_value());
}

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
    const auto failure = run(sendSyncRequest(sync, false, 2000ms)).errorAs<SyncFailure>();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->category(), SyncCategory::server);

    const ApiClient client(service.baseUrl(), {2000ms, 2000ms});
    const auto refused = run(client.login(str(u"a@example.com"), str(u"pw"))).errorAs<ApiException>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message(), str(u"服务暂时不可用，请稍后重试"));

    EXPECT_TRUE(elsewhere.requests("POST", str(u"/api/accounts")).isEmpty());
    EXPECT_TRUE(elsewhere.requests("POST", str(u"/api/auth/login")).isEmpty());
}

TEST(HttpLayer, ABodyCutShortIsAConnectionFailure)
{
    RawServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[{\"id\":");
    HttpRequest request{"GET", QUrl(server.baseUrl() + u"/api/accounts"), {}, {}};
    const auto outcome = run(sendSyncRequest(request, false, 2000ms));
    EXPECT_TRUE(outcome.errorAs<ConnectionFailure>().has_value());
    EXPECT_FALSE(outcome.ok());
}

} // namespace
