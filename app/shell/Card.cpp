/*
 * Builds a padded panel and marks it with a "card" property that style sheets can select.
 */
#include "app/shell/Card.h"

#include <QVBoxLayout>

namespace quillo {

Card::Card(QWidget* parent) : QFrame(parent), m_layout(new QVBoxLayout(this))
{
    setProperty("card", true);
    setAttribute(Qt::WA_StyledBackground, true);
    m_layout->setContentsMargins(24, 22, 24, 22);
    m_layout->setSpacing(12);
}

} // namespace quillo
