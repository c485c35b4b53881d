// libquillo_camera_qt.so: the camera over Qt Multimedia, loaded by QtCameraScanner on first use.
#include "plugins/CameraStream.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QObject>
#include <QVideoFrame>
#include <QVideoSink>

namespace quillo {

namespace {

class QtCameraStream : public CameraStream
{
public:
    ~QtCameraStream() override { stop(); }

    void start(std::function<void(std::function<QImage()>)> frames,
               std::function<void(Failure)> failed) override
    {
        if (m_camera) return;
        const QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (device.isNull()) {
            failed(Failure::NoCamera);
            return;
        }
        m_camera = new QCamera(device);
        m_session = new QMediaCaptureSession;
        m_sink = new QVideoSink;
        m_session->setCamera(m_camera);
        m_session->setVideoSink(m_sink);
        QObject::connect(m_camera, &QCamera::errorOccurred, m_camera,
                         [this, failed](QCamera::Error, const QString& detail) {
                             // Linux reports a device it may not open through the system's own words.
                             const bool denied = detail.contains(u"ermission", Qt::CaseInsensitive) ||
                                                 detail.contains(u"not allowed", Qt::CaseInsensitive);
                             failed(denied ? Failure::PermissionDenied : Failure::StartFailed);
                             stop();
                         });
        // The sink may signal on the media framework's thread; the frame is handed on as it is and
        // converted to pixels by whoever runs the job.
        QObject::connect(
            m_sink, &QVideoSink::videoFrameChanged, m_sink,
            [frames](const QVideoFrame& frame) {
                if (!frame.isValid()) return;
                frames([frame]() { return frame.toImage(); });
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

} // namespace quillo

extern "C" __attribute__((visibility("default"))) quillo::CameraStream* quillo_create_camera_stream()
{
    return new quillo::QtCameraStream;
}
