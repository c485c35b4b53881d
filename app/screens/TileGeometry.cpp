#include "app/screens/TileGeometry.h"

#include <algorithm>

namespace quillo {

namespace {
constexpr int padding = 16;
constexpr int ringSize = 40;
constexpr int copyWidth = 92;
constexpr int copyHeight = 34;
constexpr int moreSize = 30;
constexpr int cornerMoreSize = 22;
} // namespace

int TileGeometry::rowHeightForWidth(int width)
{
    return (isWideRow(width) ? wideCardHeight : narrowCardHeight) + gap;
}

TileGeometry TileGeometry::forRow(const QRect& row)
{
    TileGeometry g;
    g.card = QRect(row.left(), row.top(), row.width() - rightInset, row.height() - gap);
    g.wide = g.card.width() >= wideThreshold;
    const QRect inner = g.card.adjusted(padding, 0, -padding, 0);

    if (g.wide) {
        const int midY = g.card.center().y();
        // The hover-only more-actions button sits in the card's top-right corner, above the copy button,
        // so that no column stays empty beside "复制" while it is hidden.
        g.moreButton =
            QRect(g.card.right() - 5 - cornerMoreSize, g.card.top() + 4, cornerMoreSize, cornerMoreSize);
        int right = inner.right() + 1;
        g.copyButton = QRect(right - copyWidth, midY - copyHeight / 2, copyWidth, copyHeight);
        right = g.copyButton.left() - 14;
        g.ring = QRect(right - ringSize, midY - ringSize / 2, ringSize, ringSize);
        right = g.ring.left() - 14;
        // Wide enough for eight figures at full size; the rest goes to the names.
        const int codeWidth = std::clamp(inner.width() * 3 / 10, 120, 150);
        g.code = QRect(right - codeWidth, g.card.top() + 12, codeWidth, g.card.height() - 24);
        g.textColumn =
            QRect(inner.left(), g.card.top() + 12, g.code.left() - 16 - inner.left(), g.card.height() - 24);
    } else {
        // Issuer and name on top; code, ring and copy button in a row below.
        g.moreButton = QRect(inner.right() + 1 - moreSize, g.card.top() + 12, moreSize, moreSize);
        g.textColumn = QRect(inner.left(), g.card.top() + 12, g.moreButton.left() - 8 - inner.left(), 62);
        const int rowTop = g.textColumn.bottom() + 6;
        const int rowHeight = g.card.bottom() - 10 - rowTop;
        const int midY = rowTop + rowHeight / 2;
        g.copyButton = QRect(inner.right() + 1 - copyWidth, midY - copyHeight / 2, copyWidth, copyHeight);
        g.ring = QRect(g.copyButton.left() - 12 - ringSize, midY - ringSize / 2, ringSize, ringSize);
        g.code = QRect(inner.left(), rowTop, g.ring.left() - 12 - inner.left(), rowHeight);
    }
    return g;
}

} // namespace quillo
