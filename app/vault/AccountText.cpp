#include "app/vault/AccountText.h"

#include "app/common/Text.h"

namespace quillo {

QString algorithmLabel(const QString& algorithm)
{
    const QString upper = trimText(algorithm).toUpper();
    if (upper == u"SHA1") return QStringLiteral("SHA-1");
    if (upper == u"SHA256") return QStringLiteral("SHA-256");
    if (upper == u"SHA512") return QStringLiteral("SHA-512");
    return upper;
}

std::optional<QString> accountSettingsLine(const Account& account)
{
    const bool common =
        trimText(account.algorithm).toUpper() == u"SHA1" && account.digits == 6 && account.period == 30;
    if (common) return std::nullopt;
    return algorithmLabel(account.algorithm) + u" · " + QString::number(account.digits) + u"位 · " +
           QString::number(account.period) + u"秒";
}

QString normalizeSearchQuery(const QString& searchText) { return trimText(searchText).toLower(); }

bool accountMatchesQuery(const Account& account, const QString& normalizedQuery)
{
    if (normalizedQuery.isEmpty()) return true;
    return account.issuer.toLower().contains(normalizedQuery) ||
           account.name.toLower().contains(normalizedQuery);
}

} // namespace quillo
