/*
 * Provides camera views whose frames come from a separately loaded module. Creating a view opens
 * nothing: the first start looks up the module and makes a stream, which the source keeps for
 * later starts. Frame jobs are passed on unconverted, while failure codes become user-facing texts
 * sent through the failed signal.
 */
#include "plugins/QtCameraScanner.h"

#include "app/common/LoadableModule.h"
#include "plugins/CameraScanView.h"
#include "plugins/CameraStream.h"

#include <QLoggingCategory>

#include <memory>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcCamera, "quillo.camera")

// The camera module, installed beside the application library; looked for once, the first time a camera
// view starts.
QuilloCreateCameraStream cameraStreamFactory()
{
    // The static also remembers a failed lookup, so later starts fail at once and the warning is
    // logged a single time.
    static const QuilloCreateCameraStream factory = [] {
        QString error;
        const auto create = reinterpret_cast<QuilloCreateCameraStream>(
            loadModuleEntry(QUILLO_CAMERA_MODULE_FROM_BINDIR, QUILLO_CAMERA_MODULE_BUILT,
                            QUILLO_CAMERA_STREAM_FACTORY, &error));
        if (!create) qCWarning(lcCamera).noquote() << QStringLiteral("Camera module not loaded: ") + error;
        return create;
    }();
    return factory;
}

class QtCameraFrameSource : public FrameSource
{
public:
    using FrameSource::FrameSource;
    // The stream's callbacks hold this object, so the stream is stopped while the object is still
    // whole.
    ~QtCameraFrameSource() override { stop(); }

    void start() override
    {
        if (!m_stream) {
            const QuilloCreateCameraStream create = cameraStreamFactory();
            if (!create) {
                // Emitted before start returns, so listeners must be connected and ready
                // beforehand.
                Q_EMIT failed(cameraStartFailedText());
                return;
            }
            m_stream.reset(create());
        }
        // Jobs may arrive on any thread, so this callback does nothing but pass them on.
        m_stream->start([this](std::function<QImage()> job) { deliver(std::move(job)); },
                        [this](CameraStream::Failure failure) {
                            // Keep the stream alive here: it is still running the code that called
                            // back, and stops itself afterwards.
                            switch (failure) {
                            case CameraStream::Failure::NoCamera:
                                Q_EMIT failed(noCameraText());
                                break;
                            case CameraStream::Failure::PermissionDenied:
                                Q_EMIT failed(cameraPermissionText());
                                break;
                            case CameraStream::Failure::StartFailed:
                                Q_EMIT failed(cameraStartFailedText());
                                break;
                            }
                        });
    }

    void stop() override
    {
        // Does nothing before the first start. The stream object is kept, since it can be started
        // again.
        if (m_stream) m_stream->stop();
    }

private:
    std::unique_ptr<CameraStream> m_stream;
};

} // namespace

QString noCameraText() { return QStringLiteral("没有找到摄像头。请连接摄像头后重新打开此页面。"); }
QString cameraPermissionText()
{
    return QStringLiteral("没有使用摄像头的权限。请在系统设置中允许访问摄像头。");
}
// Also shown when the camera module itself cannot be loaded.
QString cameraStartFailedText() { return QStringLiteral("摄像头无法启动，它可能正被其他应用使用。"); }

CameraScanView* QtCameraScanner::createView(QWidget* parent)
{
    return new CameraScanView(new QtCameraFrameSource, parent);
}

} // namespace quillo
