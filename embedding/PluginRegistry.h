#pragma once

#include "embedding/BinaryMessenger.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <any>
#include <memory>

namespace quillo {

// Where the host registers its platform plug-ins, each under its own key and in a fixed order, and
// where the application looks them up by key and interface:
//
//     registry.registerPlugin<DeviceInfo>(u"device_info"_s, std::make_shared<LinuxDeviceInfo>());
//     std::shared_ptr<DeviceInfo> info = registry.plugin<DeviceInfo>(u"device_info"_s);
//
// The interface named at registration is the one a lookup must name; a lookup under an unknown key or
// with another interface gives nullptr. Plug-ins that answer channels use `messenger()`.
class PluginRegistry
{
public:
    explicit PluginRegistry(BinaryMessenger& messenger) : m_messenger(messenger) {}

    BinaryMessenger& messenger() const { return m_messenger; }

    // False (and nothing changes) when the key is already taken.
    template <typename Interface> bool registerPlugin(const QString& key, std::shared_ptr<Interface> plugin)
    {
        return add(key, std::any(std::move(plugin)));
    }

    template <typename Interface> std::shared_ptr<Interface> plugin(const QString& key) const
    {
        const std::any* entry = find(key);
        if (!entry) return nullptr;
        const auto* held = std::any_cast<std::shared_ptr<Interface>>(entry);
        return held ? *held : nullptr;
    }

    bool hasPlugin(const QString& key) const { return find(key) != nullptr; }
    // The keys in registration order.
    QStringList keys() const;

private:
    bool add(const QString& key, std::any plugin);
    const std::any* find(const QString& key) const;

    BinaryMessenger& m_messenger;
    QList<std::pair<QString, std::any>> m_plugins;
};

} // namespace quillo
