#pragma once

#include "embedding/EncodableValue.h"

#include <QString>

namespace quillo {

class BinaryMessenger;

// The machine's identifiers from its DMI data under `sysfsRoot` (normally "/sys"): "smbios_uuid" from
// the product UUID, "board_serial" from the product serial or else the board serial. A file that is
// missing or unreadable (the serials need root) simply leaves its key out. Values are passed as read;
// cleaning them is the caller's job.
EncodableMap collectHardwareIdentifiers(const QString& sysfsRoot);

// Installs the "tessaro/hardware" handler: "collect" answers the map above; other methods are not
// implemented.
void registerHardwareChannel(BinaryMessenger& messenger, QString sysfsRoot = QStringLiteral("/sys"));

inline QString hardwareChannelName() { return QStringLiteral("tessaro/hardware"); }

} // namespace quillo
