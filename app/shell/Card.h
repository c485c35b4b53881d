#pragma once

#include <QFrame>

class QVBoxLayout;

namespace quillo {

// A rounded white panel that groups part of a screen. Put the contents into contentLayout().
class Card : public QFrame
{
    Q_OBJECT

public:
    explicit Card(QWidget* parent = nullptr);
    // The vertical layout inside the card, with the card's standard padding and spacing.
    QVBoxLayout* contentLayout() const { return m_layout; }

private:
    QVBoxLayout* m_layout;
};

} // namespace quillo
