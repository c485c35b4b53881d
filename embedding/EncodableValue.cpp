/*
 * Widens integers and searches maps in place, handing out pointers into the value itself.
 */
#include "embedding/EncodableValue.h"

#include <optional>

namespace quillo {

std::optional<qint64> EncodableValue::asInteger() const
{
    if (const auto* v = std::get_if<qint32>(&m_value)) return *v;
    if (const auto* v = std::get_if<qint64>(&m_value)) return *v;
    return std::nullopt;
}

const EncodableValue* EncodableValue::find(const EncodableValue& key) const
{
    const EncodableMap* map = asMap();
    if (!map) return nullptr;
    // Equality includes the type: a 32-bit key 5 does not match a 64-bit 5.
    for (const auto& [k, v] : *map) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool operator==(const EncodableValue& a, const EncodableValue& b) { return a.m_value == b.m_value; }

} // namespace quillo
