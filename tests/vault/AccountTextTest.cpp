/*
 * Tests two pure helpers for showing and finding accounts: the line that describes unusual code
 * settings, and the search match. Each has a table of cases, and a search query is normalised
 * first and then matched, which is the order callers have to keep.
 */
#include "app/vault/AccountText.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

struct SettingsCase
{
    const char* algorithm;
    qint64 digits;
    qint64 period;
    // No value means that no line is shown at all, which differs from an empty line.
    std::optional<QString> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; without it a failing case would be printed as raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.algorithm << '/' << c.digits << '/' << c.period;
}

class AccountSettingsLineTest : public ::testing::TestWithParam<SettingsCase>
{
};

TEST_P(AccountSettingsLineTest, ShowsOnlyWhatDiffersFromTheCommonSettings)
{
    Account account;
    account.algorithm = QString::fromUtf8(GetParam().algorithm);
    account.digits = GetParam().digits;
    account.period = GetParam().period;
    EXPECT_EQ(accountSettingsLine(account), GetParam().expected);
}

// One unusual setting brings out all three: 15 seconds alone gives "SHA-1 · 6位 · 15秒". The
// algorithm is compared trimmed and without case, so " sha1 " still counts as common.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSettingsLineTest,
    ::testing::Values(SettingsCase{"SHA1", 6, 30, std::nullopt}, SettingsCase{" sha1 ", 6, 30, std::nullopt},
                      SettingsCase{"SHA1", 8, 30, QStringLiteral("SHA-1 · 8位 · 30秒")},
                      SettingsCase{"SHA256", 8, 60, QStringLiteral("SHA-256 · 8位 · 60秒")},
                      SettingsCase{"SHA512", 6, 30, QStringLiteral("SHA-512 · 6位 · 30秒")},
                      SettingsCase{"SHA1", 6, 15, QStringLiteral("SHA-1 · 6位 · 15秒")},
                      SettingsCase{"md5", 6, 30, QStringLiteral("MD5 · 6位 · 30秒")}));

struct SearchCase
{
    const char* query;
    const char* issuer;
    const char* name;
    bool matches;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.query << " ~ " << c.issuer << '/' << c.name; }

class SearchMatchTest : public ::testing::TestWithParam<SearchCase>
{
};

// The match expects a normalised query; trimming and case folding of the typed text happen in that
// first step.
TEST_P(SearchMatchTest, MatchesIssuerOrNameIgnoringCaseAndSurroundingSpace)
{
    Account account;
    account.issuer = QString::fromUtf8(GetParam().issuer);
    account.name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(accountMatchesQuery(account, normalizeSearchQuery(QString::fromUtf8(GetParam().query))),
              GetParam().matches);
}

// The query must lie whole within one field, so "google alice" does not match issuer Google with
// name alice. An empty query matches, even after trimming. "aab" in "AAAB" needs a search that
// starts again at the second letter after failing at the third. Case is folded but accents are
// kept, so "é" does not find "CAFE".
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchMatchTest,
    ::testing::Values(SearchCase{"goo", "Google", "alice@example.com", true},
                      SearchCase{"goo", "Fandom", "goofy", true}, SearchCase{"  GOO\t", "Google", "x", true},
                      SearchCase{"goo", "GitHub", "octocat", false},
                      SearchCase{"", "GitHub", "octocat", true}, SearchCase{"   ", "GitHub", "octocat", true},
                      SearchCase{"阿里", "阿里云", "me", true},
                      SearchCase{"google alice", "Google", "alice", false},
                      SearchCase{"gle", "GOOGLE", "x", true}, SearchCase{"googles", "Google", "x", false},
                      SearchCase{"aab", "AAAB", "x", true}, SearchCase{"b", "", "", false},
                      // Capitals outside ASCII: the Kelvin sign lowers to "k".
                      SearchCase{"k", "\u212A", "x", true}, SearchCase{"café", "CAFÉ", "x", true},
                      SearchCase{"é", "CAFE", "x", false}));

} // namespace
} // namespace quillo
