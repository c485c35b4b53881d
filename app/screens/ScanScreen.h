#pragma once

#include "app/common/Clock.h"
#include "app/shell/PageFrame.h"
#include "app/transfer/MigrationBatchCollector.h"

#include <QCoroTask>
#include <QStringList>

#include <optional>

class QLabel;

namespace quillo {

class BusyIndicator;
class CameraScanView;
class CameraScanner;
class VaultRepository;

// The page on which the user holds QR codes in front of the camera: a standard otpauth code adds its
// account and closes the page; the codes of a Google migration batch are gathered one after another until
// the batch is complete. Closes with the result true after an import; a half-gathered batch is dropped
// with the page.
class ScanScreen : public PageFrame
{
    Q_OBJECT

public:
    ScanScreen(VaultRepository& repository, CameraScanner& scanner, Clock clock = systemClock(),
               QWidget* parent = nullptr);
    ~ScanScreen() override;

    // What the page does with one detection report; reports that arrive while a code is processed are
    // ignored.
    QCoro::Task<> handleReport(QStringList texts);

    bool isScanBusy() const { return m_scanBusy; }
    std::optional<QString> statusMessage() const { return m_statusMessage; }
    QString statusText() const;
    const MigrationBatchCollector& migrationBatches() const { return m_migrationBatches; }
    CameraScanView* cameraView() const { return m_camera; }
    QWidget* cameraArea() const { return m_cameraArea; }
    QWidget* statusPanel() const { return m_statusPanel; }

    static QString defaultStatusText();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setScanBusy(bool busy);
    void updateStatus();
    void layoutCamera();
    void closeWithImport();

    VaultRepository& m_repository;
    Clock m_clock;
    QWidget* m_column;
    QWidget* m_cameraArea;
    CameraScanView* m_camera;
    QWidget* m_statusPanel;
    BusyIndicator* m_busy;
    QLabel* m_status;
    bool m_scanBusy = false;
    bool m_closing = false;
    bool m_failureOpen = false;
    std::optional<QString> m_statusMessage;
    MigrationBatchCollector m_migrationBatches;
};

// Opens the scan page on the navigation stack that shows `from`; completes with true when the page
// imported something (the opener then refreshes), false when the user left it. The settings page's import
// chooser calls this for "扫描二维码".
QCoro::Task<bool> openScanScreen(QWidget* from, VaultRepository& repository, CameraScanner& scanner,
                                 Clock clock = systemClock());

} // namespace quillo
