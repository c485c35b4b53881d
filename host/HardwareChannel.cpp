#include "host/HardwareChannel.h"

#include "embedding/MethodChannel.h"
#include "plugins/SysfsText.h"

namespace quillo {

EncodableMap collectHardwareIdentifiers(const QString& sysfsRoot)
{
    const QString dmi = sysfsRoot + QStringLiteral("/class/dmi/id/");
    EncodableMap answer;
    if (const auto uuid = readSysfsText(dmi + QStringLiteral("product_uuid"))) {
        answer.emplace_back(QStringLiteral("smbios_uuid"), *uuid);
    }
    // Many boards leave the product serial empty and keep the real one on the board.
    std::optional<QString> serial = readSysfsText(dmi + QStringLiteral("product_serial"));
    if (!serial || serial->trimmed().isEmpty()) {
        if (auto board = readSysfsText(dmi + QStringLiteral("board_serial"))) serial = board;
    }
    if (serial) answer.emplace_back(QStringLiteral("board_serial"), *serial);
    return answer;
}

void registerHardwareChannel(BinaryMessenger& messenger, QString sysfsRoot)
{
    MethodChannel channel(messenger, hardwareChannelName());
    channel.setMethodCallHandler([sysfsRoot](const MethodCall& call, MethodResult result) {
        if (call.method != QStringLiteral("collect")) {
            result.notImplemented();
            return;
        }
        result.success(collectHardwareIdentifiers(sysfsRoot));
    });
}

} // namespace quillo
