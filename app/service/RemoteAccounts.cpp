/*
 * Builds the account requests of a sync, sends them and checks what comes back. They all go
 * through sendSyncRequest, which turns the status into a response or a SyncFailure, so the callers
 * below read only accepted answers. JSON bodies pass a depth check before they are parsed into
 * accounts. Nothing is remembered between calls: the endpoint with its token comes in by value and
 * lives in the coroutine while it waits.
 */
#include "app/service/RemoteAccounts.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/service/ApiClient.h"

#include <nlohmann/json.hpp>

namespace quillo {

using nlohmann::ordered_json;

namespace {

HttpRequest syncRequest(const SyncEndpoint& endpoint, QByteArray method, const QUrl& url)
{
    return {std::move(method), url, {ApiClient::bearerHeader(endpoint.accessToken)}, {}};
}

ordered_json parseBody(const QByteArray& body)
{
    // Checks the raw text, before the parser builds a tree from it.
    checkJsonDepth(std::string_view(body.constData(), size_t(body.size())));
    return ordered_json::parse(body.constBegin(), body.constEnd());
}

QByteArray jsonText(const Account& account)
{
    return QByteArray::fromStdString(accountToJson(account).dump());
}

} // namespace

QCoro::Task<HttpResponse> sendSyncRequest(HttpRequest request, bool allowNotFound,
                                          std::chrono::milliseconds timeout)
{
    HttpResponse response;
    try {
        response = co_await sendHttpRequest(std::move(request), timeout);
    } catch (const RedirectRefused&) {
        // A refused redirect ends up as the same failure as a status of 500.
        throw SyncFailure(SyncRefusal::server);
    }
    const int status = response.status;
    if (status == 401 || status == 403) throw SyncFailure(SyncRefusal::auth);
    if (status == 409) throw SyncFailure(SyncRefusal::conflict);
    // With `allowNotFound` a 404 is returned just like a 204; without it, 404 falls through to the
    // throw below.
    if ((status == 404 && allowNotFound) || (status >= 200 && status <= 299)) co_return response;
    throw SyncFailure(SyncRefusal::server);
}

QCoro::Task<QList<Account>> listRemoteAccounts(SyncEndpoint endpoint)
{
    HttpRequest request =
        syncRequest(endpoint, QByteArrayLiteral("GET"), QUrl(endpoint.baseUrl + u"/api/accounts"));
    const HttpResponse response = co_await sendSyncRequest(std::move(request), false, endpoint.timeout);
    const ordered_json list = parseBody(response.body);
    if (!list.is_array()) throw FormatError(QStringLiteral("Invalid account list"));
    // Twice what the service keeps for one user: a longer list is not an answer to trust.
    if (list.size() > kMaxRemoteAccounts) throw FormatError(QStringLiteral("Account list too long"));
    QList<Account> accounts;
    // One unreadable item fails the whole list, so a partial list never reaches the merge, where
    // the accounts left out could look deleted.
    for (const ordered_json& item : list)
        accounts.append(accountFromServerJson(item));
    co_return accounts;
}

QCoro::Task<> upsertRemoteAccount(SyncEndpoint endpoint, Account account)
{
    HttpRequest request =
        syncRequest(endpoint, QByteArrayLiteral("POST"), QUrl(endpoint.baseUrl + u"/api/accounts"));
    request.headers.append(ApiClient::jsonContentType());
    request.body = jsonText(account);
    const HttpResponse response = co_await sendSyncRequest(std::move(request), false, endpoint.timeout);
    const Account confirmed = accountFromServerJson(parseBody(response.body));
    // Both sides are written by accountToJson, so spacing or field order in the answer makes no
    // difference; only a differing value does.
    if (jsonText(confirmed) != jsonText(account))
        throw FormatError(QStringLiteral("Account confirmation mismatch"));
}

// The URL is built from encoded text so that the escapes survive: id "a/b" is sent as "a%2Fb".
QCoro::Task<> deleteRemoteAccount(SyncEndpoint endpoint, QString id)
{
    // The id is one path segment: "/" and every other reserved character are escaped.
    const QUrl url =
        QUrl::fromEncoded(endpoint.baseUrl.toUtf8() + "/api/accounts/" + QUrl::toPercentEncoding(id));
    HttpRequest request = syncRequest(endpoint, QByteArrayLiteral("DELETE"), url);
    co_await sendSyncRequest(std::move(request), true, endpoint.timeout);
}

} // namespace quillo
