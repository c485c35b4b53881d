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

// The data file and its lock as the host sees them: it claims the lock before its window opens and keeps it
// for the life of the process, so that only this process writes the store while it runs.
struct HostStore
{
    // The data file, links followed; absent when the platform has no data directory (then there is no lock).
    std::optional<QString> file;
    // Takes the lock without waiting. False when another process holds it, or when the lock cannot be
    // opened at all (an unwritable data directory): then `failure` holds the reason.
    std::function<bool(std::optional<QString>& failure)> tryClaim;
    std::function<bool()> isClaimed;
};

// The store of the default data directory, not claimed yet. Reads nothing but the path.
QUILLO_APP_EXPORT HostStore openHostStore();

// The one entry of the application library. The host calls it once, on the UI thread, after it has
// registered its plug-ins and channel handlers: the application reads the package information, styles
// itself, and fills `view` with its root. The three objects must outlive the application's use of them
// (the host keeps them for the life of the process).
// `claimStore` takes the host's store lock (again, at each "重试") and gives the reason when it cannot; the
// application then shows its start-up error instead of touching the store.
QUILLO_APP_EXPORT void startApplication(BinaryMessenger& messenger, PluginRegistry& registry, QWidget& view,
                                        std::function<std::optional<QString>()> claimStore = {});

} // namespace quillo
