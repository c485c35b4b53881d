#pragma once

#include <QString>

// The host's channels and their methods, named once for both sides: the host installs the handlers, the app
// calls them. The "tessaro" prefix is the name earlier releases used; it stays so that the two sides of
// every release keep agreeing.
namespace quillo::Channels {

// The machine's hardware identifiers: "collect" answers a map with "smbios_uuid" and "board_serial" when
// known.
inline QString hardware() { return QStringLiteral("tessaro/hardware"); }
inline QString collectHardware() { return QStringLiteral("collect"); }

// Barcodes in a picture file: "analyzeQrImage" with the file's path answers the list of payloads.
inline QString qrImageImport() { return QStringLiteral("tessaro/qr_image_import"); }
inline QString analyzeQrImage() { return QStringLiteral("analyzeQrImage"); }

} // namespace quillo::Channels
