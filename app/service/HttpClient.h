#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace quillo {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method; // "GET", "POST", "PUT", "DELETE"
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
};

struct HttpResponse
{
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // The first header of that name, matched without regard to case.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// The one network access manager of the process (created on first use on the UI thread, never
// deleted: a reply awaited while the manager goes away would strand its coroutine).
QNetworkAccessManager& networkAccessManager();

// Sends one request and waits at most `timeout` for the whole answer. Every HTTP answer is returned,
// whatever its status. Raises RequestTimeout when the time runs out (the request is aborted),
// ConnectionFailure when no whole HTTP answer arrived (refused, reset, unknown host, TLS failure, a body
// cut short) and RedirectRefused for a redirect to another origin, which is never followed. No cookies
// are kept or sent.
// Certificates are verified by the platform; nothing here relaxes that.
QCoro::Task<HttpResponse> sendHttpRequest(HttpRequest request, std::chrono::milliseconds timeout);

} // namespace quillo
