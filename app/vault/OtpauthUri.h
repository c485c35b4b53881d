#pragma once

#include "app/vault/Account.h"

#include <QString>

namespace quillo {

// otpauth://totp/... in both directions. Parsing raises FormatError with the user's message.
// The account of the URI as it is written, before the incoming check (digits and period that are no
// numbers read as 6 and 30, numbers beyond 64 bits as the nearest 64-bit value); FormatError when the text
// is no TOTP URI with a label and a secret.
Account readOtpauthUriFields(const QString& text);
// readOtpauthUriFields passed through the incoming check (AccountCheck.h): what every way in stores.
Account parseOtpauthUri(const QString& text);
QString formatOtpauthUri(const Account& account);

} // namespace quillo
