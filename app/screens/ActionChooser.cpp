/*
 * Builds a modal card with one button per item and turns the press into an index or an action.
 * Each item button finishes the overlay with its position in the list, while the cancel button and
 * Escape finish it with a number outside that range. choose opens the card, waits for the finished
 * signal and maps out-of-range results to nothing; run builds on choose and then starts the chosen
 * item's action.
 */
#include "app/screens/ActionChooser.h"

#include "app/common/AwaitAnswer.h"
#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {

// Shares one int channel with the item indices, so it must stay above every index in use; choose
// drops it because it is not below the item count.
constexpr int cancelResult = 10'000;

QPushButton* makeItemButton(const ActionChooserItem& item, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("actionChooserItem"));
    button->setCursor(Qt::PointingHandCursor);
    // The button has no text of its own, as its label is a child widget, so screen readers need
    // the name set here.
    button->setAccessibleName(item.label);
    button->setAutoDefault(true);
    setChooserOptionStyle(button, 50);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(12, 7, 14, 7);
    layout->setSpacing(12);
    auto* icon = new QLabel(button);
    icon->setPixmap(themedPixmap(item.icon, 20, palette::accent()));
    icon->setFixedSize(34, 34);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 9px;").arg(palette::accentTint().name()));
    auto* label = new QLabel(item.label, button);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent;")
            .arg(palette::textPrimary().name()));
    auto* chevron = new QLabel(button);
    chevron->setPixmap(themedPixmap(QStringLiteral("chevron-right"), 16, palette::textTertiary()));
    // Without this the child labels would be the widgets under the pointer, and the button would
    // not get its own hover and press events directly.
    for (QLabel* part : {icon, label, chevron})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(icon);
    layout->addWidget(label, 1);
    layout->addWidget(chevron);
    return button;
}

} // namespace

ActionChooser::ActionChooser(QWidget* anchor, const QString& title, const QString& message,
                             const QList<ActionChooserItem>& items)
    : ModalOverlay(anchor, 420), m_title(title), m_message(message)
{
    setObjectName(QStringLiteral("actionChooser"));
    auto* heading = new QLabel(title, card());
    setTextRole(heading, TextRole::Heading);
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    cardLayout()->addWidget(heading);
    if (!message.isEmpty()) {
        auto* text = new QLabel(message, card());
        setTextRole(text, TextRole::Caption);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        cardLayout()->addWidget(text);
    }
    cardLayout()->addSpacing(6);
    for (int i = 0; i < items.size(); ++i) {
        QPushButton* button = makeItemButton(items.at(i), card());
        // The index is captured by value, because the loop variable is gone by the time the button
        // is pressed.
        connect(button, &QPushButton::clicked, this, [this, i] { done(i); });
        cardLayout()->addWidget(button);
        m_items.append(button);
    }
    cardLayout()->addSpacing(4);
    m_cancel = new QPushButton(QStringLiteral("取消"), card());
    m_cancel->setObjectName(QStringLiteral("actionChooserCancel"));
    m_cancel->setAutoDefault(true);
    setButtonVariant(m_cancel, ButtonVariant::Secondary);
    connect(m_cancel, &QPushButton::clicked, this, [this] { done(cancelResult); });
    cardLayout()->addWidget(m_cancel);
    setEscapeResult(cancelResult);
}

// The arguments are taken by value, so they live in the coroutine while it is suspended, whatever
// the caller does with its own.
QCoro::Task<std::optional<int>> ActionChooser::choose(QWidget* anchor, QString title, QString message,
                                                      QList<ActionChooserItem> items)
{
    QPointer chooser = new ActionChooser(anchor, title, message, items);
    chooser->open();
    if (!chooser->m_items.isEmpty()) chooser->m_items.first()->setFocus(Qt::OtherFocusReason);
    const qsizetype count = items.size();
    const std::optional<int> result = co_await awaitAnswer(chooser.data(), &ModalOverlay::finished);
    // With three items, 0 to 2 pass, while the cancel result and an empty answer both become
    // nothing.
    if (!result || *result < 0 || *result >= count) co_return std::nullopt;
    co_return *result;
}

QCoro::Task<> ActionChooser::run(QWidget* anchor, QString title, QString message,
                                 QList<ActionChooserItem> items)
{
    const QPointer<QWidget> screen(anchor);
    // The list is copied here and not moved, since the action is looked up in it after the wait.
    const std::optional<int> chosen = co_await choose(anchor, std::move(title), std::move(message), items);
    // The anchor may have been destroyed while the card was open; the action is then not started.
    if (!screen || !chosen) co_return;
    // This local copy keeps the callable, and whatever it captured, alive until its task has
    // finished.
    const std::function<QCoro::Task<>()> action = items.at(*chosen).action;
    if (action) co_await action();
}

} // namespace quillo
