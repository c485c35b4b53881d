#pragma once

#include "app/service/HttpClient.h"
#include "app/vault/Account.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quillo::test {

// A real HTTP server on 127.0.0.1 (ephemeral port) standing in for the account service. It answers the
// authentication, account list, update-check and device endpoints from in-memory users, records every
// request, and lets a test script any answer: a status with any body and headers, an answer that never
// comes, or a connection closed without an answer. Runs on the test's thread: the test's event loop
// (QCoro::waitFor, waitUntil) drives it.
class FakeAccountService : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path; // percent-decoded, without the query
        HttpHeaders headers;
        QByteArray body;
        std::optional<QByteArray> header(const QByteArray& name) const;
    };

    enum class Behaviour { Answer, Hang, Close };

    struct Answer
    {
        int status = 200;
        QByteArray body;
        HttpHeaders headers;
        Behaviour behaviour = Behaviour::Answer;
        int delayMs = 0; // answer this much later (the request is recorded at once)
    };

    struct User
    {
        QString password;
        bool verified = true;
        QList<Account> accounts;
    };

    static constexpr char kVerificationCode[] = "246810";
    static constexpr char kResetCode[] = "135790";

    explicit FakeAccountService(QObject* parent = nullptr);
    ~FakeAccountService() override;

    QString baseUrl() const;

    // The next `times` requests to method + path get `answer` (times < 0: every one), ahead of the
    // built-in behaviour. Scripts for the same endpoint are used in the order they were added.
    void script(const QByteArray& method, const QString& path, Answer answer, int times = 1);
    static Answer json(int status, const QByteArray& body, HttpHeaders headers = {});
    static Answer hang();
    static Answer closeConnection();
    // The same answer, `ms` milliseconds later.
    static Answer delayed(Answer answer, int ms);
    // The built-in answer of the endpoint, `ms` milliseconds later.
    static Answer delayedDefault(int ms);

    // In-memory state.
    void addUser(const QString& email, const QString& password, bool verified = true);
    // Signs the user in without a request and gives the token.
    QString issueToken(const QString& email);
    void revokeTokens();
    User* user(const QString& email);
    QList<Account> accounts(const QString& email) const;
    void setAccounts(const QString& email, const QList<Account>& accounts);
    // When set, registration signs the user in at once instead of asking for a code.
    void setRegistrationSignsIn(bool on) { m_registrationSignsIn = on; }
    // The body (JSON text) of the update-check answer.
    void setUpdateAnswer(int status, const QByteArray& body);

    const QList<Request>& requests() const { return m_requests; }
    QList<Request> requests(const QByteArray& method, const QString& path) const;
    void clearRequests() { m_requests.clear(); }

private:
    struct Script
    {
        QByteArray method;
        QString path;
        Answer answer;
        int remaining;
    };

    void onConnection();
    void onReadable(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const Request& request);
    void send(QTcpSocket* socket, const Answer& answer);
    Answer route(const Request& request);
    Answer routeAuth(const Request& request);
    Answer routeAccounts(const Request& request);
    std::optional<QString> emailOfToken(const Request& request) const;

    QTcpServer* m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Script> m_scripts;
    QList<Request> m_requests;
    QHash<QString, User> m_users;
    QHash<QString, QString> m_tokens; // token → e-mail
    bool m_registrationSignsIn = false;
    int m_updateStatus = 200;
    QByteArray m_updateBody;
};

} // namespace quillo::test
