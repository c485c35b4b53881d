#pragma once

#include "app/vault/Account.h"

#include <QString>

namespace quillo {

// The account typed in on the manual entry screen (and by `quillo-cli add --issuer --name --secret`):
// the name trimmed, the secret upper-cased without spaces, "自定义" for an empty issuer, SHA1, 6 digits,
// 30 seconds and a fresh id. Raises FormatError with the message to show when a field is not acceptable.
Account accountFromManualEntry(const QString& issuer, const QString& name, const QString& secret);

} // namespace quillo
