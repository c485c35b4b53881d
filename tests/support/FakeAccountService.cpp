/*
 * Plays the account service for tests: a small HTTP server on the loopback address with users,
 * tokens and accounts held in memory. Bytes from a socket gather in a buffer until a request is
 * complete; it is then logged and answered by the first matching script, or by the built-in routes
 * when there is none. The answer goes out at once or after a delay, and the connection closes.
 * Everything runs in the event loop of the owning thread, so there are no locks, and a test must
 * keep that loop running while it waits for an answer.
 */
#include "tests/support/FakeAccountService.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace quillo::test {

using nlohmann::ordered_json;

namespace {

// Codes not listed, such as 405 and 422 used below, get the neutral word; clients go by the
// number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

QByteArray dump(const ordered_json& value) { return QByteArray::fromStdString(value.dump()); }

FakeAccountService::Answer ok(const ordered_json& body) { return FakeAccountService::json(200, dump(body)); }

// `detail` is a plain string for some errors and an object with a message for others, so clients
// meet both shapes.
FakeAccountService::Answer fail(int status, const ordered_json& detail)
{
    return FakeAccountService::json(status, dump(ordered_json{{"detail", detail}}));
}

// Parsing runs with exceptions off: broken JSON, like an array or a bare value, becomes an empty
// object, and each member() lookup then gives a null string.
ordered_json parseBody(const QByteArray& body)
{
    const ordered_json value = ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    return value.is_object() ? value : ordered_json::object();
}

// A missing key and a value that is not a string look the same to the caller: a null string.
QString member(const ordered_json& object, const char* key)
{
    const auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? QString::fromStdString(it->get<std::string>())
                                                   : QString();
}

ordered_json tokenAnswer(const QString& token, const QString& email)
{
    return {{"access_token", token.toStdString()},
            {"token_type", "bearer"},
            {"user", {{"email", email.toStdString()}}}};
}

} // namespace

// Header names are compared without case, and the first match in order of arrival wins. A header
// that is present but empty gives an empty value, not nullopt.
std::optional<QByteArray> FakeAccountService::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

FakeAccountService::FakeAccountService(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // Until setUpdateAnswer() is called, the update check reports that there is nothing newer.
    m_updateBody = R"({"latest_version":"1.0.0","has_update":false,"force_update":false})";
    connect(m_server, &QTcpServer::newConnection, this, &FakeAccountService::onConnection);
    // Port 0 lets the system pick a free port, so several fakes can run side by side; baseUrl()
    // tells which one it is. Without a port no test could work, hence the abort.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) qFatal("fake account service cannot listen");
}

FakeAccountService::~FakeAccountService() = default;

QString FakeAccountService::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort());
}

// Scripts are tried in the order they were added. A positive `times` counts down and the script
// then disappears, so two scripts for one path with times 1 answer the first and the second
// request. With 0 or less the script stays for good.
void FakeAccountService::script(const QByteArray& method, const QString& path, Answer answer, int times)
{
    m_scripts.append({method, path, std::move(answer), times});
}

// The content type goes in front of the caller's headers. Length and connection headers are left
// to send(), which adds them itself.
FakeAccountService::Answer FakeAccountService::json(int status, const QByteArray& body, HttpHeaders headers)
{
    headers.prepend({"Content-Type", "application/json"});
    return {status, body, headers, Behaviour::Answer};
}

// The request still reaches the log, so a test can wait for it to arrive and then watch the
// client's timeout.
FakeAccountService::Answer FakeAccountService::hang() { return {0, {}, {}, Behaviour::Hang}; }

FakeAccountService::Answer FakeAccountService::closeConnection() { return {0, {}, {}, Behaviour::Close}; }

FakeAccountService::Answer FakeAccountService::delayed(Answer answer, int ms)
{
    answer.delayMs = ms;
    return answer;
}

// For a slow but otherwise normal service. The built-in route runs when the request arrives, so
// its effect on users and accounts is immediate and only the answer is late.
FakeAccountService::Answer FakeAccountService::delayedDefault(int ms)
{
    Answer answer{0, {}, {}, Behaviour::Answer, ms};
    answer.status = -1; // marks "use the built-in answer"
    return answer;
}

// Replaces a user with the same email, along with that user's accounts.
void FakeAccountService::addUser(const QString& email, const QString& password, bool verified)
{
    m_users[email] = User{password, verified, {}};
}

// Each call adds a token and leaves earlier ones valid, so one user can be signed in several
// times. The email does not have to belong to a known user.
QString FakeAccountService::issueToken(const QString& email)
{
    const QString token = u"tok-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_tokens.insert(token, email);
    return token;
}

// Drops the tokens of all users, so their next request that needs a sign-in gets 401, as after an
// expired session.
void FakeAccountService::revokeTokens() { m_tokens.clear(); }

// Points into m_users, or is null for an unknown email. Do not keep it across a change to the
// container.
FakeAccountService::User* FakeAccountService::user(const QString& email)
{
    const auto it = m_users.find(email);
    return it == m_users.end() ? nullptr : &it.value();
}

QList<Account> FakeAccountService::accounts(const QString& email) const
{
    return m_users.value(email).accounts;
}

// An unknown email gets an entry here through operator[], whereas the getter above returns an
// empty list and adds nothing.
void FakeAccountService::setAccounts(const QString& email, const QList<Account>& accounts)
{
    m_users[email].accounts = accounts;
}

void FakeAccountService::setUpdateAnswer(int status, const QByteArray& body)
{
    m_updateStatus = status;
    m_updateBody = body;
}

// Copies in order of arrival, including requests that were scripted, left hanging or cut off. The
// path must match exactly and has no query part.
QList<FakeAccountService::Request> FakeAccountService::requests(const QByteArray& method,
                                                                const QString& path) const
{
    QList<Request> out;
    for (const Request& r : m_requests) {
        if (r.method == method && r.path == path) out.append(r);
    }
    return out;
}

void FakeAccountService::onConnection()
{
    // One signal can stand for several waiting connections, so the loop takes them all.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // The socket is the sender of this signal, so it must not be deleted before the signal
            // has returned.
            socket->deleteLater();
        });
    }
}

// TCP may deliver a request in pieces or two at once. Bytes therefore collect per socket, and the
// loop takes out one whole request at a time.
void FakeAccountService::onReadable(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        // Splitting at the line feed leaves a carriage return at the end of each line, which
        // trimmed() removes.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = requestLine.value(0);
        const QUrl target(QString::fromLatin1(requestLine.value(1)));
        // Only the decoded path is kept, so scripts and routes never see a query string.
        request.path = target.path(QUrl::FullyDecoded);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        }
        // The 4 is the blank line after the head. With a head of 100 bytes and a body of 20, the
        // buffer must hold 124; until then nothing is removed, and the head is parsed again when
        // more arrives.
        if (buffer.size() < headEnd + 4 + length) return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        // Logged before it is answered, so that a request with a hanging or delayed answer is
        // visible to the test at once.
        m_requests.append(request);
        respond(socket, request);
        // Answering can close the socket and remove its buffer, which leaves the reference
        // `buffer` dangling. This check has to come before the loop reads it again.
        if (!m_buffers.contains(socket)) return;
    }
}

void FakeAccountService::respond(QTcpSocket* socket, const Request& request)
{
    Answer answer;
    bool scripted = false;
    for (qsizetype i = 0; i < m_scripts.size(); ++i) {
        Script& s = m_scripts[i];
        if (s.method != request.method || s.path != request.path) continue;
        // The answer is copied before the script may be removed, since `s` refers into the list
        // and is invalid after removeAt().
        answer = s.answer;
        scripted = true;
        // With times 2 the count goes from 2 to 1 on the first request and to 0 on the second,
        // which removes the script. A count that began at 0 is never lowered.
        if (s.remaining > 0 && --s.remaining == 0) m_scripts.removeAt(i);
        break;
    }
    if (!scripted) answer = route(request);
    // The status -1 from delayedDefault() asks for the built-in answer; the delay is saved first
    // because route() returns a whole new Answer.
    if (scripted && answer.status == -1) {
        const int delay = answer.delayMs;
        answer = route(request);
        answer.delayMs = delay;
    }
    if (answer.delayMs > 0) {
        // The client may hang up during the delay, and the socket is then deleted; the QPointer
        // turns null and the answer is dropped. With `this` as context the timer does not fire
        // after the fake is gone.
        const QPointer<QTcpSocket> target(socket);
        QTimer::singleShot(answer.delayMs, this, [this, target, answer] {
            if (target) send(target, answer);
        });
        return;
    }
    send(socket, answer);
}

void FakeAccountService::send(QTcpSocket* socket, const Answer& answer)
{
    if (answer.behaviour == Behaviour::Hang) return;
    if (answer.behaviour == Behaviour::Close) {
        m_buffers.remove(socket);
        // Drops the connection without a single byte of answer, so the client sees a network error
        // and not an HTTP status.
        socket->abort();
        return;
    }
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += answer.body;
    socket->write(out);
    // Closes only after the written bytes have gone out; abort() here could cut the answer short.
    socket->disconnectFromHost();
}

// Gives nullopt for a missing header, another scheme and an unknown or revoked token alike. The 7
// is the length of the prefix with its space.
std::optional<QString> FakeAccountService::emailOfToken(const Request& request) const
{
    const QByteArray auth = request.header("Authorization").value_or(QByteArray());
    if (!auth.startsWith("Bearer ")) return std::nullopt;
    const auto it = m_tokens.constFind(QString::fromUtf8(auth.mid(7)));
    if (it == m_tokens.constEnd()) return std::nullopt;
    return it.value();
}

FakeAccountService::Answer FakeAccountService::route(const Request& request)
{
    if (request.path.startsWith(u"/api/auth/")) return routeAuth(request);
    // The exact path or the prefix with its slash, so a longer word that merely begins the same
    // way falls through to the 404.
    if (request.path == u"/api/accounts" || request.path.startsWith(u"/api/accounts/"))
        return routeAccounts(request);
    if (request.method == "POST" && request.path == u"/api/app/update-check")
        return json(m_updateStatus, m_updateBody);
    if (request.method == "PUT" && request.path == u"/api/devices/current") return ok({{"ok", true}});
    return fail(404, "Not Found");
}

FakeAccountService::Answer FakeAccountService::routeAuth(const Request& request)
{
    const ordered_json body = parseBody(request.body);
    const QString email = member(body, "email");
    const QString path = request.path.mid(QStringLiteral("/api/auth/").size());
    // Null when the body has no known email; the branches below check it before use.
    User* u = user(email);

    if (request.method == "POST" && path == u"register") {
        // Only a verified user blocks the address. Registering again before verification replaces
        // the entry, so the newer password counts.
        if (u && u->verified) return fail(409, {{"message", "该邮箱已注册"}, {"code", "email_taken"}});
        m_users[email] = User{member(body, "password"), m_registrationSignsIn, {}};
        // With m_registrationSignsIn set, the new user counts as verified and gets a token at
        // once; otherwise the client has to send the code to verify-email first.
        if (m_registrationSignsIn) return ok(tokenAnswer(issueToken(email), email));
        return ok({{"email", email.toStdString()},
                   {"message", "验证码已发送至邮箱"},
                   {"expires_in_seconds", 600},
                   {"resend_after_seconds", 60},
                   {"code_sent", true}});
    }
    if (request.method == "POST" && path == u"verify-email") {
        // The code is checked before the password, so a request with both wrong gets 400 and not
        // 401.
        if (!u || member(body, "verification_code") != QLatin1String(kVerificationCode))
            return fail(400, {{"message", "验证码错误或已过期"}, {"code", "invalid_code"}});
        if (u->password != member(body, "password")) return fail(401, "邮箱或密码错误");
        u->verified = true;
        return ok(tokenAnswer(issueToken(email), email));
    }
    if (request.method == "POST" && path == u"resend-verification") {
        if (!u) return fail(404, "账号不存在");
        return ok({{"email", email.toStdString()},
                   {"message", "验证码已重新发送"},
                   {"expires_in_seconds", 600},
                   {"resend_after_seconds", 60},
                   {"code_sent", true}});
    }
    if (request.method == "POST" && path == u"login") {
        // An unknown email and a wrong password give the same answer. The missing verification is
        // reported only after the password has matched.
        if (!u || u->password != member(body, "password")) return fail(401, "邮箱或密码错误");
        if (!u->verified)
            return fail(403, {{"verification_required", true},
                              {"email", email.toStdString()},
                              {"message", "请先完成邮箱验证"},
                              {"expires_in_seconds", 600},
                              {"resend_after_seconds", 60},
                              {"code_sent", true}});
        return ok(tokenAnswer(issueToken(email), email));
    }
    if (request.method == "POST" && path == u"forgot-password") {
        // Gives the same answer for every email, known or not, and carries the code that
        // reset-password expects.
        return ok({{"message", "重置验证码已发送"}, {"reset_code", kResetCode}});
    }
    if (request.method == "POST" && path == u"reset-password") {
        if (!u || member(body, "reset_code") != QLatin1String(kResetCode))
            return fail(400, {{"message", "重置码错误或已过期"}});
        u->password = member(body, "new_password");
        return ok({{"message", "密码已重置"}});
    }
    // From here on the user comes from the token and not from the body; the branches above work
    // without a sign-in.
    const std::optional<QString> signedIn = emailOfToken(request);
    if (request.method == "POST" && path == u"change-password") {
        if (!signedIn) return fail(401, "登录已过期");
        User* me = user(*signedIn);
        // A token can belong to an email without a user, because issueToken() does not check; that
        // case is answered like a wrong password.
        if (!me || me->password != member(body, "old_password"))
            return fail(400, {{"message", "原密码错误"}});
        me->password = member(body, "new_password");
        return ok({{"message", "密码已修改"}});
    }
    if (request.method == "GET" && path == u"me") {
        if (!signedIn) return fail(401, "登录已过期");
        return ok({{"id", 1}, {"email", signedIn->toStdString()}});
    }
    return fail(404, "Not Found");
}

FakeAccountService::Answer FakeAccountService::routeAccounts(const Request& request)
{
    const std::optional<QString> signedIn = emailOfToken(request);
    if (!signedIn) return fail(401, "登录已过期");
    // A reference, so the changes below stay in the user's entry. For a token without a user,
    // operator[] makes an entry with an empty list.
    QList<Account>& list = m_users[*signedIn].accounts;
    if (request.method == "GET" && request.path == u"/api/accounts") {
        ordered_json array = ordered_json::array();
        for (const Account& a : list)
            array.push_back(accountToJson(a));
        return ok(array);
    }
    if (request.method == "POST" && request.path == u"/api/accounts") {
        Account account;
        // Here parsing does throw, so broken JSON and an account that accountFromServerJson()
        // refuses both end as 422, with the list unchanged.
        try {
            account = accountFromServerJson(
                ordered_json::parse(request.body.constBegin(), request.body.constEnd()));
        } catch (...) {
            return fail(422, "Invalid account");
        }
        bool replaced = false;
        // A known id is overwritten in its place and a new one goes to the end, so sending the
        // same account twice leaves one entry and the order holds.
        for (Account& existing : list) {
            if (existing.id == account.id) {
                existing = account;
                replaced = true;
            }
        }
        if (!replaced) list.append(account);
        return ok(accountToJson(account));
    }
    if (request.method == "DELETE") {
        const QString id = request.path.mid(QStringLiteral("/api/accounts/").size());
        // The size tells whether anything was removed: a second delete of the same id finds
        // nothing and gets 404.
        const qsizetype before = list.size();
        list.removeIf([&](const Account& a) { return a.id == id; });
        if (list.size() == before) return fail(404, "Account not found");
        // Built by hand because json() would add a content type to an answer that has no body.
        return {204, {}, {}, Behaviour::Answer};
    }
    return fail(405, "Method Not Allowed");
}

} // namespace quillo::test
