#pragma once

#include <QRect>

namespace quillo {

// Where the parts of one account tile stand inside its list row. Shared by painting and hit testing.
struct TileGeometry
{
    bool wide = false;
    QRect card;       // the rounded panel (the row minus the gap to the next tile)
    QRect textColumn; // issuer, name and the optional settings line
    QRect code;
    QRect ring;
    QRect copyButton;
    QRect moreButton;

    // At this card width and above, all parts stand in one row.
    static constexpr int wideThreshold = 490;
    static constexpr int gap = 12;
    static constexpr int rightInset = 0; // the card's right edge lines up with the "+" button above
    static constexpr int wideCardHeight = 88;
    static constexpr int narrowCardHeight = 136;

    static TileGeometry forRow(const QRect& row);
    static int rowHeightForWidth(int width);
    static bool isWideRow(int width) { return width - rightInset >= wideThreshold; }
};

} // namespace quillo
