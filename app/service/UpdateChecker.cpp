/*
 * Asks the service whether the installed version may still be used, turns the JSON answer into an
 * UpdateInfo, and screens a download address before the browser gets it. checkForUpdate reports
 * failure by throwing; runMandatoryUpdateCheck awaits it and turns an exception into a log line
 * and an empty result, so that start-up can go on.
 */
#include "app/service/UpdateChecker.h"

#include "app/common/DisplayText.h"
#include "app/common/Json.h"
#include "app/common/JsonFields.h"
#include "app/common/Text.h"
#include "app/platform/UrlLauncher.h"

#include <nlohmann/json.hpp>

namespace quillo {

using nlohmann::ordered_json;
namespace jf = json_fields;

ordered_json decodeJsonObjectLenient(const HttpResponse& response)
{
    if (response.body.isEmpty()) return ordered_json::object();
    // Runs on the raw bytes, before the parser builds a tree out of them.
    checkJsonDepth(std::string_view(response.body.constData(), size_t(response.body.size())));
    ordered_json value = ordered_json::parse(response.body.constBegin(), response.body.constEnd());
    // Valid JSON such as [] or 3 also becomes {}, so the callers' field lookups find nothing
    // instead of meeting another type.
    if (!value.is_object()) return ordered_json::object();
    return value;
}

QString errorDetailText(const ordered_json& object)
{
    return jf::textForm(object, "detail").value_or(QStringLiteral("请求失败"));
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : m_options(std::move(options)) {}

QCoro::Task<UpdateInfo> UpdateChecker::checkForUpdate(QString currentVersion) const
{
    const UpdateCheckerOptions options = m_options; // the checker may be gone when the answer comes
    const ordered_json body{{"current_version", currentVersion.toStdString()}, {"platform", "linux"}};
    HttpRequest request{QByteArrayLiteral("POST"),
                        QUrl(options.baseUrl + u"/api/app/update-check"),
                        {ApiClient::jsonContentType()},
                        QByteArray::fromStdString(body.dump())};
    const HttpResponse response = co_await sendHttpRequest(std::move(request), options.timeout);

    // Decoded before the status is looked at, because an error answer carries its "detail" in the
    // same body. A 500 with an empty body becomes {} and gives the fallback text; a 502 with an
    // HTML page already throws from the parser here.
    const ordered_json answer = decodeJsonObjectLenient(response);
    if (response.status >= 400) throw QuilloError(errorDetailText(answer));
    const std::optional<QString> latest = jf::textForm(answer, "latest_version");
    if (!latest || latest->isEmpty()) throw QuilloError(QStringLiteral("服务器返回的更新信息无效"));

    UpdateInfo info;
    info.hasUpdate = jf::boolean(answer, "has_update") == true;
    info.forceUpdate = jf::boolean(answer, "force_update") == true;
    info.latestVersion = *latest;
    info.minSupportedVersion = jf::textForm(answer, "min_supported_version");
    info.downloadUrl = jf::textForm(answer, "download_url");
    info.releaseNotes = jf::textForm(answer, "release_notes");
    co_return info;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateChecker::runMandatoryUpdateCheck(QString currentVersion) const
{
    std::exception_ptr failure;
    try {
        UpdateInfo info = co_await checkForUpdate(std::move(currentVersion));
        co_return info;
    } catch (...) {
        failure = std::current_exception();
    }
    qWarning().noquote() << u"Mandatory update check failed: " + displayTextOf(failure);
    co_return std::nullopt;
}

QUrl validatedDownloadUrl(const QString& address)
{
    // Strict parsing makes a malformed address invalid instead of repairing it. The host test
    // below refuses an https address that has only a path.
    const QUrl url(trimText(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(u"https", Qt::CaseInsensitive) != 0 || url.host().isEmpty())
        throw QuilloError(QStringLiteral("下载地址必须使用 HTTPS。"));
    return url;
}

void openDownloadUrl(UrlLauncher& launcher, const QString& address)
{
    const QUrl url = validatedDownloadUrl(address);
    if (!launcher.openUrl(url)) throw QuilloError(QStringLiteral("无法打开下载地址。"));
}

} // namespace quillo
