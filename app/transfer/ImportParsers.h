#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"
#include "app/vault/AccountCheck.h"

#include <QList>
#include <QString>

namespace quillo {

// What a file yielded: the detected source (shown in the result text), its accounts in file order (never
// empty), the recognised entries that are not TOTP accounts, and the TOTP entries the incoming check
// refused (named, with the reason), which are left out while the rest comes in.
struct ImportParseResult
{
    QString sourceLabel; // "Quillo JSON", "Aegis JSON", "Google 验证器迁移" or "otpauth 文本"
    QList<Account> accounts;
    int unsupportedCount = 0;
    QList<RefusedAccount> refused;
};

namespace ImportSource {
inline const QString quilloJson = QStringLiteral("Quillo JSON");
inline const QString aegisJson = QStringLiteral("Aegis JSON");
inline const QString googleMigration = QStringLiteral("Google 验证器迁移");
inline const QString otpauthText = QStringLiteral("otpauth 文本");
} // namespace ImportSource

// Turns the whole text of an import file into accounts: a lone migration URI, lines of otpauth URIs, Aegis
// JSON (Aegis's own plain vault or a top-level "entries" list), or JSON lists of accounts. A leading
// byte-order mark is ignored. Every account passes the incoming check (AccountCheck.h); an entry it refuses
// is listed in `refused`; a text that is no TOTP URI at all fails the file as before. When no account is
// left, raises FormatError naming the refused entries. Raises FormatError (or TypeError for Aegis members of
// the wrong JSON type) with the user's message; nothing else escapes.
ImportParseResult parseImportText(const QString& text, const Clock& clock = systemClock());

// "仅支持…。": the importable formats in the order they are offered, built from the same table that detects
// and reads them, so a new format is named as soon as it is added.
QString supportedImportFormatsText();

} // namespace quillo
