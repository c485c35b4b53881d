#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace quillo {

// Renders the settings page in its notable states, its choosers, the QR pages, the update dialogs and the
// export results. `save` writes one widget's picture under a name.
void shootSettingsScreens(const std::function<bool(QWidget*, const QString&)>& save);

} // namespace quillo
