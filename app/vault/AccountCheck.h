#pragma once

#include "app/vault/Account.h"

#include <QList>
#include <QString>

#include <optional>

namespace quillo {

// The one check of every account that comes in: an otpauth URI (typed, pasted or from a QR code), an import
// file of any format, a Google migration code and the service's list. The same limits everywhere, so that
// whatever is stored gives a code, can be copied and exported, and imports again from its own backup.

// Code lengths: RFC 4226 asks for at least six digits; a 31-bit truncated value has ten.
inline constexpr qint64 kMinCodeDigits = 6;
inline constexpr qint64 kMaxCodeDigits = 10;
// Time steps: one second up to one day, the range the account service keeps too.
inline constexpr qint64 kMinCodePeriod = 1;
inline constexpr qint64 kMaxCodePeriod = 86'400;

// An issuer or name as it may be stored and shown: without C0 and C1 control characters (line breaks and
// tabs become spaces) and without the bidirectional formatting characters that reorder what follows
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). Any other text (Chinese, emoji, joiner sequences)
// stays as it is.
QString cleanAccountText(const QString& text);

// The account as it may be stored, or why it may not.
struct AccountCheck
{
    // Issuer and name cleaned, the secret upper-cased without spaces; absent when refused.
    std::optional<Account> account;
    QString fault; // the reason to show when refused (never the secret)
};

// Refuses a secret that is not Base32, an algorithm without a code (not SHA1, SHA256, SHA512 or MD5), and
// digits or a period outside the limits above.
AccountCheck checkIncomingAccount(const Account& account);
// The same, raising FormatError with the fault.
Account acceptIncomingAccount(const Account& account);

// An entry that did not come in (or could not go out), named for the user: "发行方 / 账户名" cleaned, and
// why.
struct RefusedAccount
{
    QString title;
    QString reason;
};

// "发行方 / 账户名" with issuer and name cleaned; only the name when there is no issuer.
QString refusedAccountTitle(const Account& account);

// "A / a（reason）、B / b（reason）": the refused entries for a result text.
QString refusedAccountsText(const QList<RefusedAccount>& refused);

} // namespace quillo
