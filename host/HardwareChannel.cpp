/*
 * Answers one method call with a map of machine identifiers, reading the sources afresh each time.
 * The UUID comes from the DMI directory or, when that is absent or blank, from a machine id put
 * through an HMAC; the serial falls back from product to board. A source that yields nothing does
 * not become an error reply: the call succeeds with whatever keys could be filled, possibly none.
 */
#include "host/HardwareChannel.h"

#include "app/common/ApplicationId.h"
#include "app/platform/Channels.h"
#include "embedding/MethodChannel.h"
#include "plugins/SysfsText.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace quillo {

namespace {

// List order is priority: the first file with text left after trimming wins. The format is not
// checked here; machineScopedId does that.
std::optional<QString> machineIdFrom(const QStringList& files)
{
    for (const QString& file : files) {
        if (const auto text = readSysfsText(file)) {
            if (!text->trimmed().isEmpty()) return text->trimmed();
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> machineScopedId(const QString& machineId, const QString& applicationId)
{
    // 32 hexadecimal digits; "uninitialized" (first boot) and all zeros are not an identity.
    const bool hexDigits =
        machineId.size() == 32 && std::all_of(machineId.cbegin(), machineId.cend(), [](QChar c) {
            const char16_t u = c.unicode();
            return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        });
    if (!hexDigits || machineId.count(QLatin1Char('0')) == 32) return std::nullopt;
    // fromHex skips characters that are not hex digits, so the check above is what guarantees a
    // key of exactly 16 bytes.
    const QByteArray key = QByteArray::fromHex(machineId.toLatin1());
    QByteArray digest =
        QMessageAuthenticationCode::hash(applicationId.toUtf8(), key, QCryptographicHash::Sha256).left(16);
    // The high four bits become the version and the low four stay: 0xA7 turns into 0x47.
    digest[6] = static_cast<char>((digest[6] & 0x0F) | 0x40);
    // The top two bits become the variant 10: 0xFF turns into 0xBF.
    digest[8] = static_cast<char>((digest[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(digest.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

EncodableMap collectHardwareIdentifiers(const HardwareSources& sources)
{
    const QString dmi = sources.sysfsRoot + QStringLiteral("/class/dmi/id/");
    EncodableMap answer;
    std::optional<QString> uuid = readSysfsText(dmi + QStringLiteral("product_uuid"));
    // A blank UUID counts as absent. If the machine id is then refused, `uuid` becomes empty and
    // the key is left out.
    if (!uuid || uuid->trimmed().isEmpty()) {
        if (const auto machineId = machineIdFrom(sources.machineIdFiles))
            uuid = machineScopedId(*machineId, applicationId());
    }
    if (uuid) answer.emplace_back(QStringLiteral("smbios_uuid"), *uuid);
    // Many boards leave the product serial empty and keep the real one on the board.
    std::optional<QString> serial = readSysfsText(dmi + QStringLiteral("product_serial"));
    if (!serial || serial->trimmed().isEmpty()) {
        if (auto board = readSysfsText(dmi + QStringLiteral("board_serial"))) serial = board;
    }
    if (serial) answer.emplace_back(QStringLiteral("board_serial"), *serial);
    return answer;
}

void registerHardwareChannel(BinaryMessenger& messenger, HardwareSources sources)
{
    MethodChannel channel(messenger, Channels::hardware());
    // The handler keeps its own copy of `sources`, because it runs after this function has
    // returned.
    channel.setMethodCallHandler([sources](const MethodCall& call, MethodResult result) {
        if (call.method != Channels::collectHardware()) {
            result.notImplemented();
            return;
        }
        result.success(collectHardwareIdentifiers(sources));
    });
}

} // namespace quillo
