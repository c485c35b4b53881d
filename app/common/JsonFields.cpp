#include "app/service/JsonFields.h"

#include <nlohmann/json.hpp>

namespace quillo::json_fields {

namespace {
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key)
{
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
} // namespace

std::optional<QString> textForm(const nlohmann::ordered_json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_string()) return QString::fromStdString(value->get<std::string>());
    return QString::fromStdString(
        value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<qint64> integer(const nlohmann::ordered_json& object, const char* key)
{
    const auto* value = member(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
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
