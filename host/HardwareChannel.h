#pragma once

#include "embedding/EncodableValue.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quillo {

class BinaryMessenger;

// Where the machine's identifiers are read from; tests point both at a fake tree.
struct HardwareSources
{
    QString sysfsRoot = QStringLiteral("/sys");
    // The systemd machine id, then the older D-Bus copy of it.
    QStringList machineIdFiles{QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
};

// The machine's identifiers from its DMI data under `sysfsRoot` (normally "/sys"): "smbios_uuid" from
// the product UUID, "board_serial" from the product serial or else the board serial. A file that is
// missing or unreadable (the serials need root) simply leaves its key out. Values are passed as read;
// cleaning them is the caller's job.
// Ordinary users cannot read product_uuid; "smbios_uuid" is then `machineScopedId` of the machine id, so
// the same installation of the system keeps one identity for this application.
EncodableMap collectHardwareIdentifiers(const HardwareSources& sources);

// An identifier for this application derived from a machine id (32 hexadecimal digits): HMAC-SHA256 keyed
// by the machine id's bytes over `applicationId`, the first 16 bytes shaped as a version-4 UUID text.
// The machine id itself must not leave the machine (machine-id(5)); this one cannot be turned back into
// it, nor matched with what other applications derive. Absent when the text is not a machine id.
std::optional<QString> machineScopedId(const QString& machineId, const QString& applicationId);

// Installs the "tessaro/hardware" handler: "collect" answers the map above; other methods are not
// implemented.
void registerHardwareChannel(BinaryMessenger& messenger, HardwareSources sources = {});

} // namespace quillo
