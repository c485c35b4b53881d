#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace quillo {

// Decodes an (upper-cased) secret into HMAC key bytes; FormatError "Invalid Base32 characters".
QByteArray base32DecodeKey(const QString& text);
// RFC 4648 Base32 without padding.
QString base32Encode(const QByteArray& bytes);
// Case-insensitive, ignores "=" and spaces; FormatError "Base32 密钥包含无效字符：X" on the first bad
// character.
QByteArray base32DecodeStrict(const QString& text);

// Whether the whole text is non-empty and made of A-Z, 2-7 and "=" only (case-sensitive): the check that
// entry paths make on a normalised secret.
bool isBase32Text(QStringView text);

// The allocation-free core of base32DecodeKey for the code path. Writes the key into `out`, which must
// hold base32KeyCapacity(text.size()) bytes, and gives its length, or -1 when the text is not Base32.
// With `asciiCaseInsensitive`, ASCII lower-case letters count as their capitals (the same as upper-casing
// first when the text is pure ASCII).
qsizetype base32DecodeKeyInto(QStringView text, bool asciiCaseInsensitive, unsigned char* out);
constexpr qsizetype base32KeyCapacity(qsizetype textLength) { return textLength * 5 / 8 + 1; }

} // namespace quillo
