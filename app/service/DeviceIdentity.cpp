/*
 * Cleans raw machine identifiers and hashes a pair of them into one UUID-shaped id. Both inputs go
 * through cleanIdentifier first, so a placeholder counts the same as a missing value.
 */
#include "app/service/DeviceIdentity.h"

#include "app/common/Text.h"

#include <QCryptographicHash>

#include <array>

namespace quillo {

namespace {
// Entries must be lower case: they are compared with the whole lower-cased text, not with parts of
// it.
constexpr std::array<const char*, 16> kPlaceholders = {
    "",
    "none",
    "null",
    "to be filled by o.e.m.",
    "to be filled by oem",
    "default string",
    "default",
    "n/a",
    "na",
    "unknown",
    "not specified",
    "not available",
    "system serial number",
    "0",
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
};
} // namespace

QString cleanIdentifier(const std::optional<QString>& value)
{
    QString text = value.value_or(QString());
    text.remove(QChar(0));
    text.remove(QChar(13));
    text = trimText(text);
    const QString lower = text.toLower();
    for (const char* placeholder : kPlaceholders) {
        if (lower == QLatin1String(placeholder)) return {};
    }
    return text;
}

std::optional<QString> derivedDeviceId(const std::optional<QString>& first,
                                       const std::optional<QString>& second)
{
    const QString a = cleanIdentifier(first).toUpper();
    const QString b = cleanIdentifier(second).toUpper();
    if (a.isEmpty() && b.isEmpty()) return std::nullopt;
    // The separator keeps "AB","C" apart from "A","BC". Swapping the arguments changes the id.
    // Half of the 32 hash bytes are kept.
    QByteArray bytes = QCryptographicHash::hash((a + u'|' + b).toUtf8(), QCryptographicHash::Sha256).left(16);
    // Overwrites the version nibble: 0xAB becomes 0x4B. The next line sets the variant: 0xFF
    // becomes 0xBF.
    bytes[6] = static_cast<char>((static_cast<quint8>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<quint8>(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' +
           hex.mid(20, 12);
}

} // namespace quillo
