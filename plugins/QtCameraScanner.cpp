#include "plugins/QtCameraScanner.h"

#include "plugins/CameraScanView.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace quillo {

namespace {

class QtCameraFrameSource : public FrameSource
{
public:
    using FrameSource::FrameSource;
    ~QtCameraFrameSource() override { stop(); }

    void start() override
    {
        if (m_camera) return;
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull()) {
            Q_EMIT failed(noCameraText());
            return;
        }
        m_camera = new QCamera(device, this);
        m_session = new QMediaCaptureSession(this);
        m_sink = new QVideoSink(this);
        m_session->setCamera(m_camera);
        m_session->setVideoSink(m_sink);
        connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& detail) {
            // Linux reports a device it may not open through the system's own words.
            const bool denied = detail.contains(u"ermission", Qt::CaseInsensitive) ||
                                detail.contains(u"not allowed", Qt::CaseInsensitive);
            Q_EMIT failed(denied ? cameraPermissionText() : cameraStartFailedText());
            stop();
        });
        // The sink may signal on the media framework's thread; the frame is handed on as it is and
        // converted to pixels on the decoder's worker, only when the decoder takes it.
        connect(
            m_sink, &QVideoSink::videoFrameChanged, m_sink,
            [this](const QVideoFrame& frame) {
                if (!frame.isValid()) return;
                deliver([frame]() { return frame.toImage(); });
            },
            Qt::DirectConnection);
        m_camera->start();
    }

    void stop() override
    {
        if (!m_camera) return;
        m_camera->stop();
        // Deleting them closes the device, so other applications can use the camera again.
        delete m_session;
        delete m_sink;
        delete m_camera;
        m_session = nullptr;
        m_sink = nullptr;
        m_camera = nullptr;
    }

private:
    QCamera* m_camera = nullptr;
    QMediaCaptureSession* m_session = nullptr;
    QVideoSink* m_sink = nullptr;
};

} // namespace

QString noCameraText() { return QStringLiteral("没有找到摄像头。请连接摄像头后重新打开此页面。"); }
QString cameraPermissionText()
{
    return QStringLiteral("没有使用摄像头的权限。请在系统设置中允许访问摄像头。");
}
QString cameraStartFailedText() { return QStringLiteral("摄像头无法启动，它可能正被其他应用使用。"); }

CameraScanView* QtCameraScanner::createView(QWidget* parent)
{
    return new CameraScanView(new QtCameraFrameSource, parent);
}

} // namespace quillo
