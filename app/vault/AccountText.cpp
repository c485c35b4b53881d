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

namespace {

// Whether `text` lower-cased contains `needle`. ASCII text, the usual issuer or name, is compared in place
// instead of being copied lower-cased first: the search runs over every account (quillo-cli code, each
// letter typed in the search field). Other text is lower-cased by Qt, as its capitals may lower to ASCII.
bool lowerCaseContains(const QString& text, QStringView needle)
{
    const char16_t* const chars = QStringView(text).utf16();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        if (chars[i] >= 128) return text.toLower().contains(needle);
    }
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c; };
    const qsizetype length = needle.size();
    for (qsizetype start = 0; start + length <= size; ++start) {
        qsizetype i = 0;
        while (i < length && lower(chars[start + i]) == needle[i].unicode())
            ++i;
        if (i == length) return true;
    }
    return false;
}

} // namespace

bool accountMatchesQuery(const Account& account, const QString& normalizedQuery)
{
    if (normalizedQuery.isEmpty()) return true;
    return lowerCaseContains(account.issuer, normalizedQuery) ||
           lowerCaseContains(account.name, normalizedQuery);
}

} // namespace quillo
