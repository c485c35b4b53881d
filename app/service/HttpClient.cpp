#include "app/service/HttpClient.h"

#include "app/service/ServiceErrors.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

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

Q_LOGGING_CATEGORY(lcHttp, "quillo.http")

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

// Said once per host: every sync would otherwise repeat it. Requests are sent from the UI thread only.
void logRefusedAddress(const QString& host)
{
    static QSet<QString> said;
    if (said.contains(host)) return;
    said.insert(host);
    qCWarning(lcHttp).noquote()
        << QStringLiteral("Refused to send requests to %1 over plain http: only https, or http to "
                          "this machine, is allowed")
               .arg(host);
}

} // namespace

bool isAllowedServiceUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https") return true;
    if (scheme != u"http") return false;
    const QString host = url.host();
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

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
    if (!isAllowedServiceUrl(request.url)) {
        logRefusedAddress(request.url.host());
        throw InsecureAddress();
    }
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

    // An answer that outgrows the limit is cut off while it arrives (its announced length counts too).
    bool tooLarge = false;
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [&tooLarge, r = reply.get()](qint64 received, qint64 total) {
                         if (tooLarge || (received <= kMaxAnswerBytes && total <= kMaxAnswerBytes)) return;
                         tooLarge = true;
                         r->abort();
                     });

    // Qt reports its own transfer time-out with the same code as abort(); run the clock here instead so
    // that a time-out is never mistaken for a connection failure.
    const bool finished = co_await qCoro(reply.get()).waitForFinished(timeout);
    if (!finished) {
        reply->abort();
        throw RequestTimeout();
    }
    if (tooLarge) throw FormatError(QStringLiteral("服务的回答过大，已拒绝。"));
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
