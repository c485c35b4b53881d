/*
 * Builds a centred card with a warning badge, a message, an optional detail and a retry button,
 * and passes the button's click on as retryRequested(). It decides nothing itself: the owner sets
 * the texts and acts on the signal. setMessage() relies on the card width and side margins chosen
 * in the constructor, so these numbers must change together.
 */
#include "app/shell/StartupErrorScreen.h"

#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

StartupErrorScreen::StartupErrorScreen(QWidget* parent)
    : QWidget(parent), m_message(new QLabel(this)), m_detail(new QLabel(this)),
      m_retry(new QPushButton(QStringLiteral("重试"), this))
{
    // The style sheet in Theme.cpp matches this property to paint the window background; a QWidget
    // subclass draws it only with WA_StyledBackground.
    setProperty("page", true);
    setAttribute(Qt::WA_StyledBackground, true);

    auto* card = new Card(this);
    card->setFixedWidth(440);
    card->contentLayout()->setContentsMargins(36, 36, 36, 32);
    card->contentLayout()->setSpacing(18);

    auto* badge = new QLabel(card);
    badge->setFixedSize(56, 56);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(themedPixmap(QStringLiteral("triangle-alert"), 26, palette::systemRed()));
    badge->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 28px;").arg(palette::redTint().name()));

    setTextRole(m_message, TextRole::Body);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    // Plain text, so a "<" in the message shows as typed instead of being read as markup.
    m_message->setTextFormat(Qt::PlainText);
    // A widget's own sheet outranks the application's, so this 15px replaces the 14px of the Body
    // role.
    m_message->setStyleSheet(QStringLiteral("font-size: 15px;"));

    setTextRole(m_detail, TextRole::Caption);
    m_detail->setWordWrap(true);
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_detail->hide();

    setButtonVariant(m_retry, ButtonVariant::Primary);
    m_retry->setIcon(themedIcon(QStringLiteral("rotate-cw"), Qt::white));
    m_retry->setIconSize(QSize(16, 16));
    m_retry->setMinimumWidth(160);
    connect(m_retry, &QPushButton::clicked, this, &StartupErrorScreen::retryRequested);

    card->contentLayout()->addWidget(badge, 0, Qt::AlignHCenter);
    card->contentLayout()->addWidget(m_message);
    card->contentLayout()->addWidget(m_detail);
    card->contentLayout()->addSpacing(4);
    card->contentLayout()->addWidget(m_retry, 0, Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(card, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// The text is set before the height is asked for, because heightForWidth() measures the current
// text, here at 440 - 72 = 368 pixels.
void StartupErrorScreen::setMessage(const QString& message)
{
    m_text = message;
    m_message->setText(message);
    // Wrapped lines in a fixed-width card: reserve the height they need, or the layout cuts them off.
    m_message->setMinimumHeight(m_message->heightForWidth(440 - 2 * 36)); // the card's width and side margins
}

QString StartupErrorScreen::message() const { return m_text; }

void StartupErrorScreen::setDetail(const QString& detail)
{
    m_detail->setText(detail);
    m_detail->setVisible(!detail.isEmpty());
}

QString StartupErrorScreen::detail() const { return m_detail->text(); }

} // namespace quillo
