#pragma once

#include "app/platform/CameraScanner.h"

namespace quillo {

// The camera scanner over Qt Multimedia: the default camera through QCamera, QMediaCaptureSession and a
// QVideoSink whose frames go, unconverted, to the view's decoder.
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
