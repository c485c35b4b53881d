#pragma once

#include <QImage>

#include <functional>

namespace quillo {

// The camera itself, over Qt Multimedia. It lives in a module of its own (libquillo_camera_qt.so) that
// QtCameraScanner loads when a camera view first starts, so that Qt Multimedia and the sound and codec
// libraries it brings along stay out of the program until then. Plain C++ (no signals), so that nothing of
// Qt's object model has to be shared between the module and the program.
class CameraStream
{
public:
    enum class Failure { NoCamera, PermissionDenied, StartFailed };

    virtual ~CameraStream() = default;
    // Starts the default camera. `frames` gets, on any thread, a job that turns one frame into pixels;
    // `failed` is called on the UI thread, after which the stream has stopped.
    virtual void start(std::function<void(std::function<QImage()>)> frames,
                       std::function<void(Failure)> failed) = 0;
    // Releases the camera; start may be called again.
    virtual void stop() = 0;
};

} // namespace quillo

// The module's one entry point: a new stream, owned by the caller.
#define QUILLO_CAMERA_STREAM_FACTORY "quillo_create_camera_stream"
using QuilloCreateCameraStream = quillo::CameraStream* (*)();
