#pragma once

#include <QString>

#include <optional>

namespace quillo {

// Hardware identifiers as the machine reports them, cleaned of stray characters; a placeholder that
// firmware vendors leave in place ("To Be Filled By O.E.M.", all-zero UUIDs, ...) becomes empty text.
QString cleanIdentifier(const std::optional<QString>& value);

// A stable UUID-shaped identifier (version 4 and variant bits set) derived by SHA-256 from two
// identifiers, compared without regard to case; absent when both are empty after cleaning.
std::optional<QString> derivedDeviceId(const std::optional<QString>& first,
                                       const std::optional<QString>& second);

} // namespace quillo
