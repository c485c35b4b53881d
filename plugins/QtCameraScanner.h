#pragma once

#include "app/platform/CameraScanner.h"

namespace quillo {

// The camera scanner over Qt Multimedia: the default camera through QCamera, QMediaCaptureSession and a
// QVideoSink whose frames go, unconverted, to the view's decoder. The Qt Multimedia part is a module of its
// own (CameraStream.h), loaded when a view first starts.
class QtCameraScanner : public CameraScanner
{
public:
    CameraScanView* createView(QWidget* parent) override;
};

// The texts the camera view shows when the camera cannot be used.
QString noCameraText();
QString cameraPermissionText();
QString cameraStartFailedText();

} // namespace quillo
