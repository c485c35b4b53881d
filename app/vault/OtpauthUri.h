#pragma once

#include "app/vault/Account.h"

#include <QString>

namespace quillo {

// otpauth://totp/... in both directions. Parsing raises FormatError with the user's message.
Account parseOtpauthUri(const QString& text);
QString formatOtpauthUri(const Account& account);

} // namespace quillo
