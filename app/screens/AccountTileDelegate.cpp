/*
 * Draws one row of the account list as a card: issuer and name, current code, countdown ring, copy
 * button and more button. paint takes the account and copied flag from the model, the hover, focus
 * and fade state from the view, and the code and seconds left from the clock, then passes them to
 * one helper per part. The helpers draw into rectangles from TileGeometry and change pen, brush
 * and font freely, because paint saves the painter first and restores it last.
 */
#include "app/screens/AccountTileDelegate.h"

#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/screens/TileGeometry.h"
#include "app/shell/Icons.h"
#include "app/shell/Palette.h"
#include "app/vault/AccountText.h"
#include "app/vault/Totp.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quillo {

namespace {

QFont sizedFont(const QFont& base, int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Icons are drawn on every tick for every visible tile; render each SVG once per colour and size.
QPixmap icon(const QString& name, int size, const QColor& colour)
{
    // The key holds name, size and colour with its alpha, since two colours may differ in opacity
    // alone. Entries stay until the program ends, which suits the small fixed set of icons, sizes
    // and palette colours used below.
    static QHash<QString, QPixmap> cache;
    const QString key = name + u'/' + QString::number(size) + u'/' + colour.name(QColor::HexArgb);
    auto found = cache.constFind(key);
    if (found != cache.constEnd()) return *found;
    QPixmap pixmap = themedPixmap(name, size, colour);
    cache.insert(key, pixmap);
    return pixmap;
}

} // namespace

// The view is both the QObject parent, which deletes this delegate, and the source of hover, focus
// and width, so m_view is not owned here.
AccountTileDelegate::AccountTileDelegate(Clock clock, AccountListView* view)
    : QStyledItemDelegate(view), m_clock(std::move(clock)), m_view(view)
{
}

// Option and index are ignored, so all rows get the same size. The height follows the viewport
// width, so hints taken before a resize no longer hold.
QSize AccountTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    const int width = m_view->viewport()->width();
    return {width, TileGeometry::rowHeightForWidth(width)};
}

void AccountTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    const auto* model = qobject_cast<const AccountListModel*>(index.model());
    // An index of another model, such as a proxy placed in between, draws nothing: its row number
    // need not match an account here.
    if (!model) return;
    const Account& account = model->accountAt(index.row());
    const TileGeometry g = TileGeometry::forRow(option.rect);
    const QFont& base = option.font;

    // Everything time-dependent is computed here and only here.
    const std::optional<QString> code = codeForAccount(m_clock, account);
    const qint64 remaining = secondsRemaining(m_clock, account.period);
    const bool copied = model->isCopied(account.id);
    const bool hovered = m_view->hoveredRow() == index.row();
    const bool focused = m_view->hasFocus() && m_view->currentIndex() == index;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    QPainterPath card;
    // A one pixel pen is centred on its path, so half a pixel of inset puts the whole stroke on
    // the card's outermost pixels instead of blurring it over two. The two pixel focus frame below
    // needs a full pixel for the same reason.
    card.addRoundedRect(QRectF(g.card).adjusted(0.5, 0.5, -0.5, -0.5), palette::cardRadius,
                        palette::cardRadius);
    painter->fillPath(card, palette::surface());
    if (focused) {
        painter->setPen(QPen(palette::accent(), 2));
        painter->drawRoundedRect(QRectF(g.card).adjusted(1, 1, -1, -1), palette::cardRadius,
                                 palette::cardRadius);
    } else {
        painter->setPen(QPen(hovered ? palette::accent().lighter(160) : palette::border(), 1));
        painter->drawPath(card);
    }

    paintTextColumn(painter, g, account, base);
    if (code)
        paintCode(painter, g.code, groupCode(*code), base, g.wide);
    else
        paintUnavailable(painter, g.code, base);
    paintRing(painter, g.ring, remaining, account.period, code.has_value(), base);
    const bool overCopy = hovered && g.copyButton.contains(m_view->hoverPosition());
    paintCopyButton(painter, g.copyButton, copied, code.has_value(), overCopy, base);
    const qreal moreOpacity = m_view->moreButtonOpacity(index.row());
    if (moreOpacity > 0.0)
        paintMoreButton(painter, g.moreButton, moreOpacity,
                        hovered && g.moreButton.contains(m_view->hoverPosition()));

    painter->restore();
}

// Stacks issuer, name and an optional settings line, each cut with an ellipsis at the column
// width. The block is centred vertically only in the wide layout. With line heights of 20 and 17,
// no settings line and a column 59 high, the total is 39 and the block starts 10 below the top.
void AccountTileDelegate::paintTextColumn(QPainter* painter, const TileGeometry& g, const Account& account,
                                          const QFont& base) const
{
    const QFont issuerFont = sizedFont(base, 15, QFont::Bold);
    const QFont nameFont = sizedFont(base, 13);
    const QFont settingsFont = sizedFont(base, 12);
    const std::optional<QString> settings = accountSettingsLine(account);

    const int issuerHeight = QFontMetrics(issuerFont).height();
    const int nameHeight = QFontMetrics(nameFont).height();
    const int settingsHeight = settings ? QFontMetrics(settingsFont).height() + 2 : 0;
    const int total = issuerHeight + 2 + nameHeight + settingsHeight;
    const QRect& column = g.textColumn;
    // The lower bound of zero keeps a block taller than its column from starting above it.
    int y = g.wide ? column.top() + std::max(0, (column.height() - total) / 2) : column.top();
    const int width = column.width();

    painter->setFont(issuerFont);
    painter->setPen(palette::textPrimary());
    painter->drawText(QRect(column.left(), y, width, issuerHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(issuerFont).elidedText(account.issuer, Qt::ElideRight, width));
    y += issuerHeight + 2;
    painter->setFont(nameFont);
    painter->setPen(palette::textSecondary());
    painter->drawText(QRect(column.left(), y, width, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(nameFont).elidedText(account.name, Qt::ElideRight, width));
    y += nameHeight + 2;
    if (settings) {
        painter->setFont(settingsFont);
        painter->setPen(palette::accent());
        painter->drawText(QRect(column.left(), y, width, settingsHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(settingsFont).elidedText(*settings, Qt::ElideRight, width));
    }
}

// Draws the code right-aligned in the wide layout and left-aligned otherwise. Take "123 456" with
// a cell 18 wide at 30 pixels: the total is 6 * 18 + 10.8 = 118.8, so in a box 100 wide the size
// drops to floor(30 * 100 / 118.8) = 25 and the cell is measured again.
void AccountTileDelegate::paintCode(QPainter* painter, const QRect& rect, const QString& grouped,
                                    const QFont& base, bool wide) const
{
    // Every figure gets a cell of the same width, so codes do not jitter as digits change, whatever the
    // font's own figure widths are. The whole code shrinks to fit its box.
    int pixelSize = wide ? 28 : 30;
    QFont font = sizedFont(base, pixelSize, QFont::Bold);
    auto cellWidth = [](const QFont& f) {
        const QFontMetricsF metrics(f);
        qreal widest = 0;
        for (char c = '0'; c <= '9'; ++c)
            widest = std::max(widest, metrics.horizontalAdvance(QChar::fromLatin1(c)));
        return widest;
    };
    // A space takes 0.6 of a cell. The drawing loop below must use the same factor, or a
    // right-aligned code would miss its edge.
    auto totalWidth = [&](qreal cell) {
        qreal total = 0;
        for (QChar c : grouped)
            total += c == u' ' ? cell * 0.6 : cell;
        return total;
    };
    qreal cell = cellWidth(font);
    // The second test keeps an empty string, whose width is zero, away from the division.
    if (totalWidth(cell) > rect.width() && totalWidth(cell) > 0) {
        pixelSize = std::max(10, int(std::floor(pixelSize * rect.width() / totalWidth(cell))));
        font.setPixelSize(pixelSize);
        cell = cellWidth(font);
    }
    painter->setFont(font);
    painter->setPen(palette::textPrimary());
    qreal x = wide ? rect.right() + 1 - totalWidth(cell) : rect.left();
    for (QChar c : grouped) {
        const qreal w = c == u' ' ? cell * 0.6 : cell;
        if (c != u' ')
            painter->drawText(QRectF(x, rect.top(), w, rect.height()), Qt::AlignCenter, QString(c));
        x += w;
    }
}

// The icon and text are right-aligned when they fit; otherwise they start at the left and the text
// is cut. With a text 91 wide the total is 18 + 6 + 91 = 115, so a box 150 wide leaves 35 free on
// the left, while a box 100 wide leaves 76 for the text.
void AccountTileDelegate::paintUnavailable(QPainter* painter, const QRect& rect, const QFont& base) const
{
    const QFont font = sizedFont(base, 13, QFont::DemiBold);
    const QString text = QStringLiteral("无法生成验证码");
    const int iconSize = 18;
    const int textWidth = QFontMetrics(font).horizontalAdvance(text);
    const int total = iconSize + 6 + textWidth;
    const int left = rect.width() >= total ? rect.right() + 1 - total : rect.left();
    painter->drawPixmap(QPoint(left, rect.center().y() - iconSize / 2),
                        icon(QStringLiteral("triangle-alert"), iconSize, palette::systemRed()));
    painter->setFont(font);
    painter->setPen(palette::redText());
    const QRect textRect(left + iconSize + 6, rect.top(), rect.right() + 1 - left - iconSize - 6,
                         rect.height());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(font).elidedText(text, Qt::ElideRight, textRect.width()));
}

// The share of the period left is held between 0 and 1, and a period below 1 gives 0, which avoids
// a division by zero. Below five seconds the arc and the number turn red.
void AccountTileDelegate::paintRing(QPainter* painter, const QRect& rect, qint64 remaining, qint64 period,
                                    bool available, const QFont& base) const
{
    // Without a code there is nothing counting down: the ring stays an empty track.
    const qreal fraction =
        !available || period < 1 ? 0.0 : std::clamp(qreal(remaining) / qreal(period), 0.0, 1.0);
    const QColor colour = remaining < 5 ? palette::systemRed() : palette::accent();
    const QRectF circle = QRectF(rect).adjusted(2.5, 2.5, -2.5, -2.5);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(palette::surfaceMuted(), 4));
    painter->drawEllipse(circle);
    if (fraction > 0) {
        painter->setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
        // 90 * 16 is the top. With 15 of 30 seconds left the span is 0.5 * 5760 = 2880, the left
        // half; the gap opens clockwise from the top.
        painter->drawArc(circle, 90 * 16, int(std::round(fraction * 360 * 16)));
    }
    // The seconds left, in the text's own dark colour at a readable size.
    painter->setFont(sizedFont(base, 13, QFont::Bold));
    painter->setPen(available && remaining < 5 ? palette::systemRed() : palette::textPrimary());
    painter->drawText(rect, Qt::AlignCenter,
                      available ? QString::number(remaining) + u's' : QStringLiteral("—"));
}

void AccountTileDelegate::paintCopyButton(QPainter* painter, const QRect& rect, bool copied, bool enabled,
                                          bool hovered, const QFont& base) const
{
    QColor background = copied ? palette::accentTint() : palette::surfaceMuted();
    if (hovered && enabled && !copied) background = palette::accentTint();
    const QColor foreground = !enabled ? palette::textTertiary()
                              : copied ? palette::accent()
                                       : palette::textPrimary();
    painter->setPen(Qt::NoPen);
    painter->setBrush(background);
    painter->drawRoundedRect(QRectF(rect), palette::controlRadius, palette::controlRadius);

    const QString text = copied ? QStringLiteral("已复制") : QStringLiteral("复制");
    const QFont font = sizedFont(base, 13, QFont::DemiBold);
    const int iconSize = 16;
    const int textWidth = QFontMetrics(font).horizontalAdvance(text);
    // Icon, gap and text are centred as one group: in a button 120 wide with a text 28 wide, the
    // icon starts (120 - 16 - 6 - 28) / 2 = 35 from the left.
    const int left = rect.left() + (rect.width() - iconSize - 6 - textWidth) / 2;
    painter->drawPixmap(
        QPoint(left, rect.center().y() - iconSize / 2 + 1),
        icon(copied ? QStringLiteral("check") : QStringLiteral("copy"), iconSize, foreground));
    painter->setFont(font);
    painter->setPen(foreground);
    painter->drawText(QRect(left + iconSize + 6, rect.top(), textWidth + 2, rect.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, text);
}

void AccountTileDelegate::paintMoreButton(QPainter* painter, const QRect& rect, qreal opacity,
                                          bool hovered) const
{
    painter->save();
    painter->setOpacity(opacity);
    if (hovered) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette::surfaceMuted());
        painter->drawEllipse(QRectF(rect));
    }
    const int iconSize = 18;
    // QRect::center() rounds down for an even size, and the added one makes up for it: in a button
    // 36 wide the centre is 17, the icon starts at 17 - 9 + 1 = 9, and 9 pixels remain on its
    // right.
    painter->drawPixmap(QPoint(rect.center().x() - iconSize / 2 + 1, rect.center().y() - iconSize / 2 + 1),
                        icon(QStringLiteral("ellipsis"), iconSize, palette::textSecondary()));
    painter->restore();
}

} // namespace quillo
