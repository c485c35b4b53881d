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

// The most an answer of the service may hold. The service's own per-user limits keep a real list of
// accounts far below it; a larger answer is refused while it arrives, before it fills memory.
inline constexpr qint64 kMaxAnswerBytes = 16 * 1024 * 1024;

// Whether requests may go to `url`: https anywhere, http only to this machine (a loopback address or
// "localhost"), nothing else.
bool isAllowedServiceUrl(const QUrl& url);

// Sends one request and waits at most `timeout` for the whole answer. Every HTTP answer is returned,
// whatever its status. Raises RequestTimeout when the time runs out (the request is aborted),
// ConnectionFailure when no whole HTTP answer arrived (refused, reset, unknown host, TLS failure, a body
// cut short), RedirectRefused for a redirect to another origin, which is never followed, InsecureAddress
// (nothing sent) for a URL that `isAllowedServiceUrl` refuses, and FormatError for an answer larger than
// kMaxAnswerBytes. No cookies are kept or sent.
// Certificates are verified by the platform; nothing here relaxes that.
QCoro::Task<HttpResponse> sendHttpRequest(HttpRequest request, std::chrono::milliseconds timeout);

} // namespace quillo
