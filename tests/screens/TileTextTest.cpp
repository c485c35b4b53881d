#include "app/screens/TileGeometry.h"
#include "app/screens/TileText.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

struct SettingsCase
{
    const char* algorithm;
    qint64 digits;
    qint64 period;
    std::optional<QString> expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.algorithm << '/' << c.digits << '/' << c.period; }

class TileSettingsLineTest : public ::testing::TestWithParam<SettingsCase>
{
};

TEST_P(TileSettingsLineTest, ShowsOnlyWhatDiffersFromTheCommonSettings)
{
    Account account;
    account.algorithm = QString::fromUtf8(GetParam().algorithm);
    account.digits = GetParam().digits;
    account.period = GetParam().period;
    EXPECT_EQ(tileSettingsLine(account), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileSettingsLineTest,
    ::testing::Values(SettingsCase{"SHA1", 6, 30, std::nullopt},
                      SettingsCase{" sha1 ", 6, 30, std::nullopt},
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

TEST_P(SearchMatchTest, MatchesIssuerOrNameIgnoringCaseAndSurroundingSpace)
{
    Account account;
    account.issuer = QString::fromUtf8(GetParam().issuer);
    account.name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(accountMatchesQuery(account, normalizeSearchQuery(QString::fromUtf8(GetParam().query))),
              GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchMatchTest,
    ::testing::Values(SearchCase{"goo", "Google", "alice@example.com", true},
                      SearchCase{"goo", "Fandom", "goofy", true},
                      SearchCase{"  GOO\t", "Google", "x", true},
                      SearchCase{"goo", "GitHub", "octocat", false},
                      SearchCase{"", "GitHub", "octocat", true},
                      SearchCase{"   ", "GitHub", "octocat", true},
                      SearchCase{"阿里", "阿里云", "me", true},
                      SearchCase{"google alice", "Google", "alice", false}));

TEST(TileAccessibleText, NamesIssuerNameAndTheCopyState)
{
    Account account;
    account.issuer = QStringLiteral("GitHub");
    account.name = QStringLiteral("octocat");
    EXPECT_EQ(tileAccessibleText(account, true, false), QStringLiteral("GitHub, octocat, 复制"));
    EXPECT_EQ(tileAccessibleText(account, true, true), QStringLiteral("GitHub, octocat, 已复制"));
    EXPECT_EQ(tileAccessibleText(account, false, false), QStringLiteral("GitHub, octocat, 无法生成验证码"));
    EXPECT_EQ(countdownAccessibleText(7), QStringLiteral("刷新倒计时，7秒"));
}

class TileGeometryWidthTest : public ::testing::TestWithParam<int>
{
};

TEST_P(TileGeometryWidthTest, PartsStayInsideTheCardAndApart)
{
    const int width = GetParam();
    const QRect row(0, 0, width, TileGeometry::rowHeightForWidth(width));
    const TileGeometry g = TileGeometry::forRow(row);
    EXPECT_EQ(g.wide, g.card.width() >= 490);
    EXPECT_EQ(g.wide, TileGeometry::isWideRow(width));
    for (const QRect& part : {g.textColumn, g.code, g.ring, g.copyButton, g.moreButton}) {
        EXPECT_TRUE(g.card.contains(part)) << width;
        EXPECT_GT(part.width(), 0) << width;
    }
    EXPECT_FALSE(g.code.intersects(g.ring));
    EXPECT_FALSE(g.ring.intersects(g.copyButton));
    EXPECT_FALSE(g.textColumn.intersects(g.code));
    if (g.wide) {
        // One row: text column, code, ring, copy button from left to right.
        EXPECT_LT(g.textColumn.right(), g.code.left());
        EXPECT_LT(g.code.right(), g.ring.left());
        EXPECT_LT(g.ring.right(), g.copyButton.left());
    } else {
        // Two rows: the text column above the code row.
        EXPECT_LT(g.textColumn.bottom(), g.code.top());
        EXPECT_LT(g.textColumn.bottom(), g.ring.top());
    }
    EXPECT_EQ(g.card.height(), row.height() - TileGeometry::gap);
}

INSTANTIATE_TEST_SUITE_P(Widths, TileGeometryWidthTest, ::testing::Values(300, 400, 495, 496, 640, 1200));

} // namespace
} // namespace quillo
