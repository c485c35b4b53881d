/*
 * Builds an account from three typed fields: each text is cleaned first, name and secret are
 * checked in that order so the first problem found is the one shown, and acceptIncomingAccount has
 * the last word on the finished account.
 */
#include "app/vault/ManualEntry.h"

#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/vault/AccountCheck.h"
#include "app/vault/Base32.h"

namespace quillo {

Account accountFromManualEntry(const QString& issuer, const QString& name, const QString& secret)
{
    const QString trimmedName = trimText(cleanAccountText(name));
    QString normalizedSecret = secret.toUpper();
    normalizedSecret.remove(QLatin1Char(' ')); // other white space stays and is refused below

    // Tested after trimming and space removal, so a field holding only spaces counts as empty.
    if (trimmedName.isEmpty()) throw FormatError(QStringLiteral("请输入账户名。"));
    if (normalizedSecret.isEmpty()) throw FormatError(QStringLiteral("请输入密钥。"));
    if (!isBase32Text(normalizedSecret))
        throw FormatError(QStringLiteral("Base32 密钥只能包含 A-Z 和 2-7。"));

    Account account;
    account.id = newAccountId();
    account.name = trimmedName;
    const QString trimmedIssuer = trimText(cleanAccountText(issuer));
    // A blank issuer is no error, it gets a placeholder.
    account.issuer = trimmedIssuer.isEmpty() ? QStringLiteral("自定义") : trimmedIssuer;
    account.secret = normalizedSecret;
    account.algorithm = QStringLiteral("SHA1");
    account.digits = 6;
    account.period = 30;
    return acceptIncomingAccount(account);
}

} // namespace quillo
