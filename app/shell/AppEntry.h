#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

#if defined(QUILLO_APP_LIBRARY)
#define QUILLO_APP_EXPORT Q_DECL_EXPORT
#else
#define QUILLO_APP_EXPORT Q_DECL_IMPORT
#endif

class QWidget;

namespace quillo {

class BinaryMessenger;
class PluginRegistry;

// The one entry of the application library. The host calls it once, on the UI thread, after it has
// registered its plug-ins and channel handlers: the application reads the package information, styles
// itself, and fills `view` with its root. The three objects must outlive the application's use of them
// (the host keeps them for the life of the process).
// `claimStore` takes the host's store lock (again, at each "重试") and gives the reason when it cannot; the
// application then shows its start-up error instead of touching the store.
QUILLO_APP_EXPORT void startApplication(BinaryMessenger& messenger, PluginRegistry& registry, QWidget& view,
                                        std::function<std::optional<QString>()> claimStore = {});

} // namespace quillo
