#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace quillo {

// Renders the home screen, the add-code chooser, manual entry and an import result in their notable states.
// `save` writes one widget's picture under a name and tells whether it worked.
void shootHomeScreens(const std::function<bool(QWidget*, const QString&)>& save);

} // namespace quillo
