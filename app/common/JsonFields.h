#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillo::json_fields {

// The one set of readers for members of JSON objects: the store document, the service's answers, account
// objects and imported files. A member that is missing or null is absent, as is any member of something
// that is not an object. Callers with a stricter rule (a wrong type is a failure) check the member they
// get from `member` and raise their own text. Defined for nlohmann::json and nlohmann::ordered_json.

template <typename Json> const Json* member(const Json& object, const char* key);
// A JSON string's text (the value must be a string).
template <typename Json> QString textOf(const Json& string);
// A string member; a member of another type counts as absent.
template <typename Json> std::optional<QString> string(const Json& object, const char* key);

// The member as text: a JSON string as itself, any other value as its JSON text (2 → "2", true → "true").
std::optional<QString> textForm(const nlohmann::ordered_json& object, const char* key);
// An integer member; a member of another type counts as absent.
std::optional<qint64> integer(const nlohmann::ordered_json& object, const char* key);
// A boolean member; a member of another type counts as absent.
std::optional<bool> boolean(const nlohmann::ordered_json& object, const char* key);

} // namespace quillo::json_fields
