#pragma once

#include "app/vault/Account.h"

#include <QString>

#include <optional>

namespace quillo {

// "SHA-1", "SHA-256", "SHA-512" for the known algorithms, else the upper-cased text.
QString algorithmLabel(const QString& algorithm);

// The line under issuer and name for accounts that differ from SHA-1 / 6 digits / 30 seconds
// ("SHA-256 · 8位 · 60秒"); absent for the common settings.
std::optional<QString> tileSettingsLine(const Account& account);

// Whether the account matches the trimmed, lower-cased query (an empty query matches everything).
bool accountMatchesQuery(const Account& account, const QString& normalizedQuery);
QString normalizeSearchQuery(const QString& searchText);

// Text of the countdown ring for assistive technology: "刷新倒计时，12秒".
QString countdownAccessibleText(qint64 secondsRemaining);

// The tile's label for assistive technology: issuer, name and what activating it does.
QString tileAccessibleText(const Account& account, bool copyable, bool copied);

} // namespace quillo
