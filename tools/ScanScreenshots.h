#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace quillo {

// Renders the camera scan page: without a camera (the real plug-in on a machine that has none), with the
// progress of a migration batch over a camera picture, and busy while an import result is shown.
void shootScanScreens(const std::function<bool(QWidget*, const QString&)>& save);

} // namespace quillo
