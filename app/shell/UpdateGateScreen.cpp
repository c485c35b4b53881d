/*
 * Lays out a narrow column with logo, title, a card of text lines and one or two buttons, all
 * fixed at construction from the UpdateInfo passed in. The work behind the buttons is handed in as
 * two functions, so the screen itself neither checks for updates nor opens addresses. Whether a
 * download address is present decides if the open button exists, and that in turn decides the look
 * of the re-check button, so the open button has to be built first.
 */
#include "app/shell/UpdateGateScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/service/UpdateTexts.h"
#include "app/shell/BrandHeader.h"
#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/Theme.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {
// A missing text and an empty one count the same, so an empty address gives no button.
bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }
} // namespace

UpdateGateScreen::UpdateGateScreen(UpdateInfo info, QString currentVersion, Recheck recheck,
                                   OpenUrl openDownloadUrl, QWidget* parent)
    : QWidget(parent), m_info(std::move(info)), m_version(std::move(currentVersion)),
      m_recheckAction(std::move(recheck)), m_openUrl(std::move(openDownloadUrl)),
      m_recheck(new QPushButton(QStringLiteral("我已更新，重新检查"), this))
{
    setObjectName(QStringLiteral("updateGate"));
    setProperty("page", true);
    setAttribute(Qt::WA_StyledBackground, true);

    auto* column = new QWidget(this);
    column->setFixedWidth(480);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* logo = new QLabel(column);
    logo->setPixmap(BrandHeader::logo(64));
    logo->setFixedSize(64, 64);
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addSpacing(22);

    auto* title = new QLabel(updateGateTitle(), column);
    setTextRole(title, TextRole::Title);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(20);

    auto* card = new Card(column);
    card->contentLayout()->setContentsMargins(22, 18, 22, 18);
    // One label per line: the lines breathe, and a long address or note wraps within its own line.
    m_bodyText = updateGateBody(m_info, m_version);
    card->contentLayout()->setSpacing(8);
    // split() keeps empty parts, so a blank line in the body becomes an empty label and stays
    // visible as a gap.
    for (const QString& line : m_bodyText.split(QLatin1Char('\n'))) {
        auto* label = new QLabel(line, card);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextRole(label, TextRole::Body);
        card->contentLayout()->addWidget(label);
    }
    layout->addWidget(card);
    layout->addSpacing(24);

    if (present(m_info.downloadUrl)) {
        m_open = new QPushButton(QStringLiteral("打开下载地址"), column);
        setButtonVariant(m_open, ButtonVariant::Primary);
        m_open->setIcon(themedIcon(QStringLiteral("external-link"), Qt::white));
        m_open->setIconSize(QSize(16, 16));
        connect(m_open, &QPushButton::clicked, this,
                [this] { startDetached(openDownloadAddress(), "open download address"); });
        layout->addWidget(m_open);
        layout->addSpacing(10);
    }
    // Without an address the re-check is the only way on, so it becomes the main action.
    setButtonVariant(m_recheck, m_open ? ButtonVariant::Secondary : ButtonVariant::Primary);
    // The icon follows the variant: white on the filled main button, dark on the white secondary
    // one.
    m_recheck->setIcon(
        themedIcon(QStringLiteral("refresh-cw"), m_open ? palette::textPrimary() : QColor(Qt::white)));
    m_recheck->setIconSize(QSize(16, 16));
    connect(m_recheck, &QPushButton::clicked, this, [this] {
        // Not guarded: two re-checks may run at once, each applying its own answer.
        if (m_recheckAction) m_recheckAction();
    });
    layout->addWidget(m_recheck);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    // The spare height is shared 2 to 3, which sets the column a little above the middle: of 500
    // spare pixels, 200 go above and 300 below.
    outer->addStretch(2);
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch(3);
}

QString UpdateGateScreen::body() const { return m_bodyText; }

// Needs a download address, as the optional is read without a check; the only caller is the open
// button, which exists only when there is one.
QCoro::Task<> UpdateGateScreen::openDownloadAddress()
{
    // The screen may be destroyed while the coroutine waits for the address to open, so no member
    // may be touched after the wait until this pointer has been checked.
    const QPointer<UpdateGateScreen> self(this);
    std::optional<QString> failure;
    try {
        co_await m_openUrl(*m_info.downloadUrl);
    } catch (...) {
        // C++ forbids co_await inside a catch block, so the text is kept here and the dialog is
        // shown after it.
        failure = displayTextOf(std::current_exception());
    }
    if (self && failure) co_await showMessageDialog(this, QStringLiteral("无法打开下载地址"), *failure);
}

} // namespace quillo
