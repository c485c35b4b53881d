#pragma once

#include "app/service/ApiClient.h"
#include "app/service/UpdateInfo.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillo {

class UrlLauncher;

struct UpdateCheckerOptions
{
    QString baseUrl = ApiClient::serviceBaseUrl();
    // Start-up waits for the check behind a busy indicator, so the limit is short; a check that takes
    // longer counts as failed and start-up goes on.
    std::chrono::milliseconds timeout{10'000};
};

// Asks the service whether the installed version may still be used.
//
// Use from the app:
//     UpdateChecker checker;                                           // holds only the base URL
//     std::optional<UpdateInfo> info = co_await checker.runMandatoryUpdateCheck(version);
//     if (info) forcedUpdate = info->forceUpdate ? info : std::nullopt;  // absent: failed, keep state
// The texts of the gate and of the manual check's dialogs come from UpdateTexts.h.
class UpdateChecker
{
public:
    explicit UpdateChecker(UpdateCheckerOptions options = {});

    // Raises on every failure: transport (RequestTimeout, ConnectionFailure), a body that is not JSON
    // (the parser's failure), a status of 400 or more (QuilloError with the "detail" text or "请求失败"),
    // or an answer without "latest_version" (QuilloError "服务器返回的更新信息无效").
    QCoro::Task<UpdateInfo> checkForUpdate(QString currentVersion) const;

    // The start-up check: never raises. A failure is logged as "Mandatory update check failed: …" and
    // gives absent; otherwise the answer.
    QCoro::Task<std::optional<UpdateInfo>> runMandatoryUpdateCheck(QString currentVersion) const;

private:
    UpdateCheckerOptions m_options;
};

// The update check's decoding: empty → {}; a parse failure passes through; a non-object → {}.
nlohmann::ordered_json decodeJsonObjectLenient(const HttpResponse& response);
// The answer's "detail" as text, or "请求失败" without one.
QString errorDetailText(const nlohmann::ordered_json& object);

// The download address as a URL when it is an https URL with a host (after trimming); otherwise
// QuilloError "下载地址必须使用 HTTPS。".
QUrl validatedDownloadUrl(const QString& address);

// Opens the address in the default browser; QuilloError "下载地址必须使用 HTTPS。" for an address that
// is not https, "无法打开下载地址。" when the platform could not open it.
void openDownloadUrl(UrlLauncher& launcher, const QString& address);

} // namespace quillo
