#pragma once

#include "app/common/Clock.h"

#include <QStyledItemDelegate>

namespace quillo {

class AccountListView;
struct Account;
struct TileGeometry;

// Paints one account tile. The code and countdown are computed here, at paint time, so a redraw
// costs one HMAC per visible tile and nothing for the rows scrolled out of sight.
class AccountTileDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    AccountTileDelegate(Clock clock, AccountListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void paintTextColumn(QPainter* painter, const TileGeometry& g, const Account& account,
                         const QFont& base) const;
    void paintCode(QPainter* painter, const QRect& rect, const QString& grouped, const QFont& base,
                   bool wide) const;
    void paintUnavailable(QPainter* painter, const QRect& rect, const QFont& base) const;
    void paintRing(QPainter* painter, const QRect& rect, qint64 remaining, qint64 period, bool available,
                   const QFont& base) const;
    void paintCopyButton(QPainter* painter, const QRect& rect, bool copied, bool enabled, bool hovered,
                         const QFont& base) const;
    void paintMoreButton(QPainter* painter, const QRect& rect, qreal opacity, bool hovered) const;

    Clock m_clock;
    AccountListView* m_view;
};

} // namespace quillo
