#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"

#include <QString>

#include <optional>

namespace quillo {

// "SHA1", "SHA256", "SHA512" and "MD5" in any letter case; absent for any other name, whose code the
// service would not accept: such an account has no code rather than one computed with another hash.
std::optional<Algorithm> algorithmFromText(const QString& text);

// The current code of a secret (RFC 6238 over RFC 4226 truncation), read from the given clock.
// Raises FormatError when it cannot be computed (secret not Base32, period below 1, digits outside
// 1..10, an unknown algorithm, or an HMAC-MD5 digest too short for the truncation offset it names).
QString generateCode(const Clock& clock, const QString& secret, qint64 period = 30, qint64 digits = 6,
                     const QString& algorithm = QStringLiteral("SHA1"));

// The code of an account, or absent when it cannot be computed. Never throws.
std::optional<QString> codeForAccount(const Clock& clock, const Account& account);

// Whole seconds until the code of this period changes: 1..period; 0 for a period below 1 (no code).
qint64 secondsRemaining(const Clock& clock, qint64 period = 30);

// "123 456" / "1234 5678"; other lengths unchanged.
QString groupCode(const QString& code);

} // namespace quillo
