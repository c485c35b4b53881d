#include "app/service/HttpClient.h"

#include "app/service/ServiceErrors.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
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

QNetworkAccessManager& networkAccessManager()
{
    static auto* manager = new QNetworkAccessManager();
    return *manager;
}

QCoro::Task<HttpResponse> sendHttpRequest(HttpRequest request, std::chrono::milliseconds timeout)
{
    QNetworkRequest networkRequest(request.url);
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
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() <= 0) throw ConnectionFailure(reply->errorString());

    HttpResponse response;
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = reply->readAll();
    co_return response;
}

} // namespace quillo
