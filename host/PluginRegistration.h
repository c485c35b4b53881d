#pragma once

class QWidget;

namespace quillo {

class PluginRegistry;

// Registers the platform plug-ins, each under its own key, in this order: device information, file
// dialogs, camera barcode scanner, installed-package information, URL opening. (A keychain-backed secure
// storage has no counterpart here because nothing calls it.)
// `window` is the parent of the file dialogs.
void registerPlugins(PluginRegistry& registry, QWidget* window);

} // namespace quillo
