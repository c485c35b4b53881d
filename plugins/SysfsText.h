#pragma once

#include <QString>

#include <optional>

namespace quillo {

// The text of a small kernel attribute file (e.g. "<root>/class/dmi/id/product_uuid") with its one
// trailing line break removed; absent when the file is missing or unreadable (DMI serials need root).
std::optional<QString> readSysfsText(const QString& path);

} // namespace quillo
