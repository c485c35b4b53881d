#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"

#include <QList>
#include <QString>

namespace quillo {

// What one Google Authenticator migration code carries.
struct MigrationReadResult
{
    qint64 batchId = 0;
    qint64 batchIndex = 0; // 0-based
    qint64 batchSize = 1;  // at least 1
    QList<Account> accounts;
    int unsupportedCount = 0; // entries that were not TOTP or had no secret
};

// One exported migration QR code.
struct MigrationPage
{
    int pageIndex = 0;
    int pageCount = 0;
    QString uri;
    QList<Account> accounts; // at most migrationAccountsPerPage
};

inline constexpr int migrationAccountsPerPage = 10;

// Reads an "otpauth-migration://offline?data=..." URI. Raises FormatError with the user's message; a failure
// anywhere in the payload returns nothing of it. Read accounts get "ga-<micros>-<hash>" ids and period 30.
MigrationReadResult readMigrationUri(const QString& text, const Clock& clock = systemClock());

// The compatible accounts as migration URIs, ten to a page, all pages sharing one batch id taken from the
// clock. Empty when no account is compatible. Raises the FormatError of base32DecodeStrict for an undecodable
// secret.
QList<MigrationPage> buildMigrationPages(const QList<Account>& accounts, const Clock& clock = systemClock());

} // namespace quillo
