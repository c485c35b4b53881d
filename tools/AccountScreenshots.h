#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace quillo {

// Renders the account screens in their main states, the sync status card in each title row and the
// settings page with the card.
void shootAccountScreens(const std::function<bool(QWidget*, const QString&)>& save);

} // namespace quillo
