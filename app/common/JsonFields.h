#pragma once

#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillo::json_fields {

// Readers for members of service answers. A member that is missing or null is absent.

// The member as text: a JSON string as itself, any other value as its JSON text (2 → "2", true → "true").
std::optional<QString> textForm(const nlohmann::ordered_json& object, const char* key);
// An integer member; a member of another type counts as absent.
std::optional<qint64> integer(const nlohmann::ordered_json& object, const char* key);
// A boolean member; a member of another type counts as absent.
std::optional<bool> boolean(const nlohmann::ordered_json& object, const char* key);

} // namespace quillo::json_fields
