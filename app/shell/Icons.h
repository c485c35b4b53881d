#pragma once

#include "app/shell/Palette.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace quillo {

// An icon of the application's one outline icon set (assets/icons, e.g. "lock", "settings", "search",
// "plus", "copy", "check", "ellipsis", "chevron-left", "circle-alert", "info", "mail", "key-round"),
// drawn in the given colour. An unknown name gives a null icon.
QIcon themedIcon(const QString& name, const QColor& colour = palette::textSecondary());

// One rendering of such an icon, `size` logical pixels square, sharp on high-density screens.
QPixmap themedPixmap(const QString& name, int size, const QColor& colour = palette::textSecondary(),
                     qreal devicePixelRatio = 2.0);

} // namespace quillo
