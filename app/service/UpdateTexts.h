#pragma once

#include "app/service/UpdateInfo.h"

#include <QString>

namespace quillo {

// Title and message of a dialog of the manual update check; `offerDownload` when the dialog should
// offer "打开下载地址" (the answer has a download address).
struct UpdateDialogText
{
    QString title;
    QString message;
    bool offerDownload = false;
};

// The gate's title and body for a forced update.
QString updateGateTitle();
QString updateGateBody(const UpdateInfo& info, const QString& currentVersion);

// What the manual check shows for an answer: a forced update, a new version, or "up to date".
UpdateDialogText manualCheckDialog(const UpdateInfo& info, const QString& currentVersion);

// What the manual check shows when the check failed, given the failure's display text.
UpdateDialogText manualCheckFailureDialog(const QString& failureText);

} // namespace quillo
