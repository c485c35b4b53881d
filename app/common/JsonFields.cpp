/*
 * Looks up one member of a JSON object and hands it back as a Qt or plain value, or as absent. The
 * optional readers all start at `member`, which folds a non-object, a missing key and a null into
 * one null pointer, then test the stored type before converting, so a mismatch gives nullopt
 * instead of an exception.
 */
#include "app/common/JsonFields.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace quillo::json_fields {

template <typename Json> const Json* member(const Json& object, const char* key)
{
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // Points into `object`, so it is valid only while that object lives and is not modified.
    return &*it;
}

template <typename Json> QString textOf(const Json& string)
{
    // `get_ref` throws on a value that is not a string, so callers test `is_string` first.
    return QString::fromStdString(string.template get_ref<const std::string&>());
}

template <typename Json> std::optional<QString> string(const Json& object, const char* key)
{
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return textOf(*value);
}

// The header only declares the templates; using another JSON type needs its own instantiations
// here, or linking fails.
template const nlohmann::json* member(const nlohmann::json&, const char*);
template const nlohmann::ordered_json* member(const nlohmann::ordered_json&, const char*);
template QString textOf(const nlohmann::json&);
template QString textOf(const nlohmann::ordered_json&);
template std::optional<QString> string(const nlohmann::json&, const char*);
template std::optional<QString> string(const nlohmann::ordered_json&, const char*);

std::optional<QString> textForm(const nlohmann::ordered_json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_string()) return textOf(*value);
    // Compact output on one line. With `replace`, invalid UTF-8 inside a nested string becomes
    // U+FFFD, where the default handler would throw.
    return QString::fromStdString(
        value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<qint64> integer(const nlohmann::ordered_json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // An unsigned value above the qint64 maximum would turn negative in the cast:
        // 9223372036854775808 is therefore absent, while 9223372036854775807 passes.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
        return static_cast<qint64>(u);
    }
    return value->get<std::int64_t>();
}

std::optional<bool> boolean(const nlohmann::ordered_json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

} // namespace quillo::json_fields
