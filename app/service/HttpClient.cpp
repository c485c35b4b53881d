#include "app/service/HttpClient.h"

#include "app/service/ServiceErrors.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace quillo {

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

namespace {

// Requests stand alone: a cookie the service sets must not ride on later requests (after a sign-out, or
// with another user's sign-in). This jar keeps nothing and offers nothing.
class NoCookieJar : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Errors of the network layer itself (the connection, TLS, a proxy), as opposed to the ones Qt derives
// from an HTTP status, which are answers like any other.
bool isConnectionError(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && int(error) < int(QNetworkReply::ContentAccessDenied);
}

} // namespace

QNetworkAccessManager& networkAccessManager()
{
    static auto* manager = [] {
        auto* created = new QNetworkAccessManager();
        created->setCookieJar(new NoCookieJar(created));
        return created;
    }();
    return *manager;
}

QCoro::Task<HttpResponse> sendHttpRequest(HttpRequest request, std::chrono::milliseconds timeout)
{
    QNetworkRequest networkRequest(request.url);
    // A redirect to another origin would carry the bearer token and the body there: only redirects
    // within the same scheme, host and port are followed.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::SameOriginRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    QNetworkReply* raw =
        networkAccessManager().sendCustomRequest(networkRequest, request.method, request.body);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        raw, [](QNetworkReply* r) { r->deleteLater(); });

    // Qt reports its own transfer time-out with the same code as abort(); run the clock here instead so
    // that a time-out is never mistaken for a connection failure.
    const bool finished = co_await qCoro(reply.get()).waitForFinished(timeout);
    if (!finished) {
        reply->abort();
        throw RequestTimeout();
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::InsecureRedirectError || error == QNetworkReply::TooManyRedirectsError)
        throw RedirectRefused();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() <= 0) throw ConnectionFailure(reply->errorString());
    // Headers arrived but the connection broke before the whole body did: the body is not the answer.
    if (isConnectionError(error)) throw ConnectionFailure(reply->errorString());
    // A redirect that was not followed is no answer of the service either.
    if (status.toInt() >= 300 && status.toInt() <= 399 && reply->hasRawHeader(QByteArrayLiteral("Location")))
        throw RedirectRefused();

    HttpResponse response;
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = reply->readAll();
    co_return response;
}

} // namespace quillo
