/*
 * Checks the accessible text of an account tile and the layout of its parts. One test compares
 * whole strings for three flag combinations and one countdown value. The other runs once per
 * listed row width, derives the row height from that width, and applies shared containment rules
 * before the computed wide flag selects the left-to-right or the stacked order.
 */
#include "app/screens/TileText.h"

#include "app/screens/TileGeometry.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

TEST(TileAccessibleText, NamesIssuerNameAndTheCopyState)
{
    Account account;
    account.issuer = QStringLiteral("GitHub");
    account.name = QStringLiteral("octocat");
    // The first flag selects between the copy wording and the failure wording; the second turns 复制
    // into 已复制.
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
        // QRect::right() is left + width - 1, so a strict less-than means the parts share no pixel
        // column.
        EXPECT_LT(g.code.right(), g.ring.left());
        EXPECT_LT(g.ring.right(), g.copyButton.left());
    } else {
        // Two rows: the text column above the code row.
        EXPECT_LT(g.textColumn.bottom(), g.code.top());
        EXPECT_LT(g.textColumn.bottom(), g.ring.top());
    }
    // The gap is part of the row height, not of the card.
    EXPECT_EQ(g.card.height(), row.height() - TileGeometry::gap);
}

INSTANTIATE_TEST_SUITE_P(Widths, TileGeometryWidthTest, ::testing::Values(300, 400, 495, 496, 640, 1200));

} // namespace
} // namespace quillo
