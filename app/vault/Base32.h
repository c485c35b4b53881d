#pragma once

#include <QByteArray>
#include <QString>

namespace quillo {

// Decodes an (upper-cased) secret into HMAC key bytes; FormatError "Invalid Base32 characters".
QByteArray base32DecodeKey(const QString& text);
// RFC 4648 Base32 without padding.
QString base32Encode(const QByteArray& bytes);
// Case-insensitive, ignores "=" and spaces; FormatError "Base32 密钥包含无效字符：X" on the first bad character.
QByteArray base32DecodeStrict(const QString& text);

} // namespace quillo
