#pragma once

#include "app/vault/Account.h"

#include <QString>

#include <optional>

namespace quillo {

// Texts and matching about an account that the home screen and quillo-cli show alike; free of widgets so
// the command line can use them without linking any.

// "SHA-1", "SHA-256", "SHA-512" for the known algorithms, else the upper-cased text.
QString algorithmLabel(const QString& algorithm);

// "SHA-256 · 8位 · 60秒" for an account that differs from SHA-1 / 6 digits / 30 seconds; absent for the
// common settings.
std::optional<QString> accountSettingsLine(const Account& account);

// The search query as it is compared: trimmed and lower-cased.
QString normalizeSearchQuery(const QString& searchText);

// Whether the issuer or the name contains the normalized query; an empty query matches everything.
bool accountMatchesQuery(const Account& account, const QString& normalizedQuery);

} // namespace quillo
