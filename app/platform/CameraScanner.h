#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace quillo {

class CameraScanView;

// Produces a camera picture on demand. The frame source hands these out for every frame it receives;
// the decoder runs them on its worker, so turning a video frame into pixels never costs the UI thread.
using FrameJob = std::function<QImage()>;

// Where camera frames come from: the real camera, or in tests a source fed with pictures of QR codes.
// Lives on the UI thread; `frameHandler` may be called on any thread.
class FrameSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~FrameSource() override = default;

    // Starts delivering frames to the handler, or reports `failed`. Stopping releases the camera.
    virtual void start() = 0;
    virtual void stop() = 0;
    void setFrameHandler(std::function<void(FrameJob)> handler) { m_handler = std::move(handler); }

Q_SIGNALS:
    // The camera cannot be used; `text` is shown to the user as it is.
    void failed(const QString& text);

protected:
    void deliver(FrameJob job)
    {
        if (m_handler) m_handler(std::move(job));
    }

private:
    std::function<void(FrameJob)> m_handler;
};

// The camera barcode scanner plug-in: creates live camera views that report the barcodes they see.
class CameraScanner
{
public:
    virtual ~CameraScanner() = default;
    // A view over the default camera, not started yet; owned by `parent`.
    virtual CameraScanView* createView(QWidget* parent) = 0;
};

} // namespace quillo
