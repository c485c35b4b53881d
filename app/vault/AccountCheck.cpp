/*
 * Decides whether an incoming account may be stored and words the refusal when it may not.
 * checkIncomingAccount normalises the secret, tests the fields and returns a cleaned copy or a
 * fault; acceptIncomingAccount turns that fault into an exception. The last two functions build
 * short texts about refused entries, using the same cleaning for the names.
 */
#include "app/vault/AccountCheck.h"

#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/vault/Base32.h"
#include "app/vault/Totp.h"

#include <algorithm>

namespace quillo {

namespace {

bool isLineLike(char16_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isDropped(char16_t c)
{
    // Works on single UTF-16 units. The values tested all lie outside the surrogate range, so both
    // halves of an emoji are kept.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString cleanAccountText(const QString& text)
{
    // A first pass looks for anything to change, so that ordinary text is returned without
    // building a new string.
    bool clean = true;
    for (const QChar c : text)
        clean = clean && !isLineLike(c.unicode()) && !isDropped(c.unicode());
    if (clean) return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Tabs, line breaks and U+0085 match isDropped as well, so this test must come first: "a",
        // tab, "b" becomes "a b" and not "ab". A CR LF pair gives two spaces.
        if (isLineLike(c.unicode()))
            out.append(QLatin1Char(' '));
        else if (!isDropped(c.unicode()))
            out.append(c);
    }
    return out;
}

AccountCheck checkIncomingAccount(const Account& account)
{
    // Normalised before the test because isBase32Text accepts capitals only: "abcd 2345" is
    // checked and stored as "ABCD2345". The checks stop at the first fault.
    const std::optional<QString> secret = normalizeSecret(account.secret);
    if (!secret || !isBase32Text(*secret))
        return {std::nullopt, QStringLiteral("密钥必须是有效的 Base32 文本。")};
    if (!algorithmFromText(account.algorithm)) return {std::nullopt, QStringLiteral("不支持的算法。")};
    if (account.digits < kMinCodeDigits || account.digits > kMaxCodeDigits)
        return {std::nullopt,
                QStringLiteral("验证码位数必须为 %1 到 %2 位。").arg(kMinCodeDigits).arg(kMaxCodeDigits)};
    if (account.period < kMinCodePeriod || account.period > kMaxCodePeriod)
        return {std::nullopt,
                QStringLiteral("验证码周期必须为 %1 到 %2 秒。").arg(kMinCodePeriod).arg(kMaxCodePeriod)};
    // Id, algorithm, digits and period are carried over unchanged. Issuer and name are cleaned but
    // never a reason to refuse.
    Account accepted = account;
    accepted.secret = *secret;
    accepted.issuer = cleanAccountText(account.issuer);
    accepted.name = cleanAccountText(account.name);
    return {std::move(accepted), QString()};
}

Account acceptIncomingAccount(const Account& account)
{
    AccountCheck check = checkIncomingAccount(account);
    if (!check.account) throw FormatError(check.fault);
    return std::move(*check.account);
}

QString refusedAccountTitle(const Account& account)
{
    // Cleaned before trimming, since cleaning can leave a space at the edge: a leading line break
    // becomes a space that the trim then removes.
    const QString issuer = trimText(cleanAccountText(account.issuer));
    const QString name = trimText(cleanAccountText(account.name));
    QString title = issuer.isEmpty() ? name : issuer + QStringLiteral(" / ") + name;
    // Names from a file may be of any length; a result text names them briefly.
    constexpr qsizetype kLongest = 64;
    // The ellipsis counts towards the limit: 70 units become the first 63 plus "…", while exactly
    // 64 stay whole.
    if (title.size() > kLongest) title = title.left(kLongest - 1) + QStringLiteral("…");
    return title;
}

QString refusedAccountsText(const QList<RefusedAccount>& refused)
{
    // A file of thousands of broken entries must not make a text of thousands of names.
    constexpr qsizetype kNamed = 10;
    QStringList parts;
    // first() needs a count within the list, hence the minimum. The closing "。" of a reason is cut
    // because the text goes inside brackets.
    for (const RefusedAccount& entry : refused.first(std::min(refused.size(), kNamed)))
        parts.append(entry.title + QStringLiteral("（") +
                     (entry.reason.endsWith(u'。') ? entry.reason.chopped(1) : entry.reason) +
                     QStringLiteral("）"));
    QString text = parts.join(QStringLiteral("、"));
    // The number is the total, not the rest: 25 refused entries give ten names followed by "等 25
    // 个".
    if (refused.size() > kNamed) text += QStringLiteral("等 %1 个").arg(refused.size());
    return text;
}

} // namespace quillo
