/*
 * Composes the Chinese texts of the update gate and of the manual check's dialogs from one
 * UpdateInfo. Download address and release notes get a line only when they are present and not
 * empty.
 */
#include "app/service/UpdateTexts.h"

#include "app/common/Text.h"

namespace quillo {

namespace {
bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }
QString minimumVersion(const UpdateInfo& info)
{
    // With no minimum in the answer and a latest version of 2.1.0, the text names 2.1.0 as the
    // minimum.
    return info.minSupportedVersion.value_or(info.latestVersion);
}
} // namespace

QString updateGateTitle() { return QStringLiteral("需要更新后继续使用"); }

QString updateGateBody(const UpdateInfo& info, const QString& currentVersion)
{
    QString text = u"当前版本：" + currentVersion + u"\n最低支持版本：" + minimumVersion(info);
    if (present(info.downloadUrl)) text += u"\n下载地址：" + *info.downloadUrl;
    if (present(info.releaseNotes)) text += u"\n更新说明：" + *info.releaseNotes;
    return trimText(text);
}

UpdateDialogText manualCheckDialog(const UpdateInfo& info, const QString& currentVersion)
{
    // Tested before forceUpdate: an answer with only the force flag set reads as up to date here.
    if (!info.hasUpdate) {
        return {QStringLiteral("已是最新版本"), u"你当前使用的是最新版本（" + info.latestVersion + u"）。",
                false};
    }
    // Decides both the address line and the download button, so the two agree.
    const bool offer = present(info.downloadUrl);
    if (info.forceUpdate) {
        QString text = u"当前版本：" + currentVersion + u"\n最低支持版本：" + minimumVersion(info);
        if (offer) text += u"\n下载地址：" + *info.downloadUrl;
        return {QStringLiteral("需要强制更新"), trimText(text), offer};
    }
    // Notes before the address here, the other way round from the gate.
    QString text = u"当前版本：" + currentVersion + u"\n最新版本：" + info.latestVersion;
    if (present(info.releaseNotes)) text += u"\n更新说明：" + *info.releaseNotes;
    if (offer) text += u"\n下载地址：" + *info.downloadUrl;
    return {QStringLiteral("发现新版本"), trimText(text), offer};
}

UpdateDialogText manualCheckFailureDialog(const QString& failureText)
{
    // A failed check has no answer to take an address from, so no download is offered.
    return {QStringLiteral("检查更新失败"), u"请稍后再试。\n" + failureText, false};
}

} // namespace quillo
