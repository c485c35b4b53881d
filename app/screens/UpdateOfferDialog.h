#pragma once

#include <QCoroTask>
#include <QString>

class QWidget;

namespace quillo {

// The alert that offers a new version: the title, the message, "稍后" and the default "打开下载地址".
// True when the user chose to open the download address; false for "稍后", Escape or a closed window.
QCoro::Task<bool> showUpdateOfferDialog(QWidget* anchor, QString title, QString message);

} // namespace quillo
