/*
 * Shows a modal card with a fixed set of ways to add an account and reports which one was picked.
 * The rows are built from a constant table, and each one finishes the overlay with the numeric
 * value of its enum entry. choose opens the card, waits for the finished signal and turns the
 * number back into the enum, or into nothing for a cancel, Escape or an empty answer.
 */
#include "app/screens/AddCodeChooser.h"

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

// Must lie above the last enum value, so that the range check in choose takes it for a dismissal.
constexpr int cancelResult = 100;

// Plain UTF-16 pointers keep the table below a compile-time constant; optionRow converts them to
// QString when it builds a row.
struct Option
{
    DesktopAddCodeChoice choice;
    const char16_t* icon;
    const char16_t* title;
    const char16_t* subtitle;
};

// The order must match the enum values: rows are stored in table order, and optionButton uses the
// enum value as the index into them.
constexpr Option options[] = {
    {DesktopAddCodeChoice::qrImage, u"image", u"选择二维码图片", u"从图片文件中识别二维码"},
    {DesktopAddCodeChoice::file, u"files", u"从文件导入", u"从备份文件或二维码导入验证码"},
    {DesktopAddCodeChoice::manualEntry, u"pencil", u"手动输入密钥", u"手动输入密钥和账户信息"},
};

QPushButton* optionRow(const Option& option, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("addCodeOption"));
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(QString::fromUtf16(option.title));
    // The visible texts are child labels, so the button itself carries title and subtitle for
    // screen readers.
    button->setAccessibleDescription(QString::fromUtf16(option.subtitle));
    setChooserOptionStyle(button, 64);

    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    auto* icon = new QLabel(button);
    icon->setPixmap(themedPixmap(QString::fromUtf16(option.icon), 22, palette::accent()));
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 10px;").arg(palette::accentTint().name()));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(QString::fromUtf16(option.title), button);
    title->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: 700; color: %1; background: transparent;")
            .arg(palette::textPrimary().name()));
    auto* subtitle = new QLabel(QString::fromUtf16(option.subtitle), button);
    subtitle->setStyleSheet(QStringLiteral("font-size: 13px; color: %1; background: transparent;")
                                .arg(palette::textSecondary().name()));
    // Mouse events must pass through the labels, and the icon below, to reach the button that
    // covers the whole row.
    for (QLabel* label : {title, subtitle})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    return button;
}

} // namespace

AddCodeChooser::AddCodeChooser(QWidget* anchor) : ModalOverlay(anchor, 420)
{
    setObjectName(QStringLiteral("addCodeChooser"));
    auto* title = new QLabel(QStringLiteral("添加验证码"), card());
    setTextRole(title, TextRole::Heading);
    cardLayout()->addWidget(title);
    cardLayout()->addSpacing(4);
    for (const Option& option : options) {
        QPushButton* row = optionRow(option, card());
        const int result = int(option.choice);
        connect(row, &QPushButton::clicked, this, [this, result] { done(result); });
        cardLayout()->addWidget(row);
        m_options.append(row);
    }
    cardLayout()->addSpacing(4);
    m_cancel = new QPushButton(QStringLiteral("取消"), card());
    setButtonVariant(m_cancel, ButtonVariant::Secondary);
    connect(m_cancel, &QPushButton::clicked, this, [this] { done(cancelResult); });
    cardLayout()->addWidget(m_cancel);
    setEscapeResult(cancelResult);
}

// An index outside the list gives a null pointer, because QList::value returns a default value
// instead of failing.
QPushButton* AddCodeChooser::optionButton(DesktopAddCodeChoice choice) const
{
    return m_options.value(int(choice));
}

QCoro::Task<std::optional<DesktopAddCodeChoice>> AddCodeChooser::choose(QWidget* anchor)
{
    QPointer chooser = new AddCodeChooser(anchor);
    chooser->open();
    // Gives the keyboard a starting point inside the card.
    if (!chooser->m_options.isEmpty()) chooser->m_options.first()->setFocus(Qt::OtherFocusReason);
    const std::optional<int> result = co_await awaitAnswer(chooser.data(), &ModalOverlay::finished);
    // The upper bound names the last enum entry, so an entry added after it must be used here
    // instead. A result of 1 becomes file, while 100 from the cancel button becomes nothing.
    if (!result || *result < 0 || *result > int(DesktopAddCodeChoice::manualEntry)) co_return std::nullopt;
    co_return DesktopAddCodeChoice(*result);
}

} // namespace quillo
