/*
 * Keeps plug-ins in a list searched from the front, which preserves registration order.
 */
#include "embedding/PluginRegistry.h"

namespace quillo {

QStringList PluginRegistry::keys() const
{
    QStringList keys;
    for (const auto& entry : m_plugins)
        keys.append(entry.first);
    return keys;
}

bool PluginRegistry::add(const QString& key, std::any plugin)
{
    if (find(key)) return false;
    m_plugins.append({key, std::move(plugin)});
    return true;
}

// The pointer goes into the list, so use it before the next add, which may move entries.
const std::any* PluginRegistry::find(const QString& key) const
{
    for (const auto& entry : m_plugins) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

} // namespace quillo
