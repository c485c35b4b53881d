#include "plugins/QtCameraScanner.h"

#include "plugins/CameraScanView.h"
#include "plugins/CameraStream.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>

#include <memory>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcCamera, "quillo.camera")

// The camera module, loaded once, the first time a camera view starts; never unloaded (Qt Multimedia keeps
// process-wide state). Installed beside the application library; in a build tree, where it was built.
QuilloCreateCameraStream cameraStreamFactory()
{
    static const QuilloCreateCameraStream factory = [] {
        QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/" QUILLO_CAMERA_MODULE_FROM_BINDIR);
        if (!QFileInfo::exists(path)) path = QStringLiteral(QUILLO_CAMERA_MODULE_BUILT);
        QLibrary module(path);
        auto create = reinterpret_cast<QuilloCreateCameraStream>(module.resolve(QUILLO_CAMERA_STREAM_FACTORY));
        if (!create) qCWarning(lcCamera).noquote() << QStringLiteral("Camera module not loaded: ") + module.errorString();
        return create;
    }();
    return factory;
}

class QtCameraFrameSource : public FrameSource
{
public:
    using FrameSource::FrameSource;
    ~QtCameraFrameSource() override { stop(); }

    void start() override
    {
        if (!m_stream) {
            const QuilloCreateCameraStream create = cameraStreamFactory();
            if (!create) {
                Q_EMIT failed(cameraStartFailedText());
                return;
            }
            m_stream.reset(create());
        }
        m_stream->start([this](std::function<QImage()> job) { deliver(std::move(job)); },
                        [this](CameraStream::Failure failure) {
                            switch (failure) {
                            case CameraStream::Failure::NoCamera: Q_EMIT failed(noCameraText()); break;
                            case CameraStream::Failure::PermissionDenied: Q_EMIT failed(cameraPermissionText()); break;
                            case CameraStream::Failure::StartFailed: Q_EMIT failed(cameraStartFailedText()); break;
                            }
                        });
    }

    void stop() override
    {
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
QString cameraStartFailedText() { return QStringLiteral("摄像头无法启动，它可能正被其他应用使用。"); }

CameraScanView* QtCameraScanner::createView(QWidget* parent)
{
    return new CameraScanView(new QtCameraFrameSource, parent);
}

} // namespace quillo
