#pragma once

#include "app/service/UpdateChecker.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quillo {

// The full-window gate shown while the service demands an update: title, what is installed and what
// is needed, the download address and notes, a button that opens the address (when there is one) and
// one that checks again. Nothing else of the application can be reached from here.
class UpdateGateScreen : public QWidget
{
    Q_OBJECT

public:
    using Recheck = std::function<QCoro::Task<>()>;
    using OpenUrl = std::function<QCoro::Task<>(QString url)>;

    UpdateGateScreen(UpdateInfo info, QString currentVersion, Recheck recheck, OpenUrl openDownloadUrl,
                     QWidget* parent = nullptr);

    QString body() const;
    QPushButton* openButton() const { return m_open; } // nullptr without a download address
    QPushButton* recheckButton() const { return m_recheck; }

private:
    QCoro::Task<> openDownloadAddress();

    UpdateInfo m_info;
    QString m_version;
    Recheck m_recheckAction;
    OpenUrl m_openUrl;
    QString m_bodyText;
    QPushButton* m_open = nullptr;
    QPushButton* m_recheck;
};

} // namespace quillo
