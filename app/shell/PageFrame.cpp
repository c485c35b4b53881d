/*
 * Lays out a title bar above a body and carries the page's result to the navigation stack.
 * finish() stores the result and emits `closeRequested`; the stack then removes the page, collects
 * the value with takeResult() and emits `closed` with it. The page never closes itself.
 */
#include "app/shell/PageFrame.h"

#include "app/shell/Icons.h"
#include "app/shell/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {
// Both side slots get this width, so the title between them stays centred whether or not a leading
// control shows.
constexpr int sideSlotWidth = 112;
constexpr int titleBarHeight = 56;
} // namespace

// The slot is created before the back button that it parents, and the body before its layout; it
// gets its own parent when it joins the bar's layout.
PageFrame::PageFrame(const QString& title, QWidget* parent)
    : QWidget(parent), m_leadingSlot(new QWidget),
      m_back(new QPushButton(QStringLiteral("返回"), m_leadingSlot)), m_title(new QLabel(title, this)),
      m_body(new QWidget(this)), m_bodyLayout(new QVBoxLayout(m_body))
{
    setProperty("page", true);
    setAttribute(Qt::WA_StyledBackground, true);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("pageTitleBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setFixedHeight(titleBarHeight);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 0, 12, 0);
    barLayout->setSpacing(0);

    m_leadingSlot->setFixedWidth(sideSlotWidth);
    auto* leadingLayout = new QHBoxLayout(m_leadingSlot);
    leadingLayout->setContentsMargins(0, 0, 0, 0);
    m_back->setIcon(themedIcon(QStringLiteral("chevron-left"), palette::accent()));
    m_back->setIconSize(QSize(18, 18));
    m_back->setAccessibleName(QStringLiteral("返回"));
    setButtonVariant(m_back, ButtonVariant::Ghost);
    leadingLayout->addWidget(m_back, 0, Qt::AlignLeft | Qt::AlignVCenter);
    leadingLayout->addStretch(1);
    // The lambda drops the checked flag of clicked(), so going back gives a null result.
    connect(m_back, &QPushButton::clicked, this, [this] { finish(); });

    setTextRole(m_title, TextRole::PageTitle);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setTextFormat(Qt::PlainText);

    auto* trailingSlot = new QWidget(bar);
    trailingSlot->setFixedWidth(sideSlotWidth);

    barLayout->addWidget(m_leadingSlot);
    barLayout->addWidget(m_title, 1);
    barLayout->addWidget(trailingSlot);

    m_bodyLayout->setContentsMargins(32, 24, 32, 24);
    m_bodyLayout->setSpacing(16);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addWidget(m_body, 1);
    updateLeading();
}

void PageFrame::setTitle(const QString& title) { m_title->setText(title); }

QString PageFrame::title() const { return m_title->text(); }

void PageFrame::setLeadingControl(QWidget* control)
{
    // Deleted later, since the old control may be the one whose signal led here. Passing nullptr
    // brings the default back control into play again.
    if (m_customLeading) m_customLeading->deleteLater();
    m_customLeading = control;
    if (control) {
        control->setParent(m_leadingSlot);
        static_cast<QHBoxLayout*>(m_leadingSlot->layout())
            ->insertWidget(0, control, 0, Qt::AlignLeft | Qt::AlignVCenter);
    }
    updateLeading();
}

void PageFrame::setCanGoBack(bool canGoBack)
{
    m_canGoBack = canGoBack;
    updateLeading();
}

void PageFrame::finish(const QVariant& result)
{
    // Stored before the signal, because the stack may take the result while the signal is still
    // being delivered.
    m_result = result;
    Q_EMIT closeRequested();
}

// Moves the result out and leaves null behind, so a second call doesn't repeat it.
QVariant PageFrame::takeResult() { return std::exchange(m_result, QVariant()); }

void PageFrame::updateLeading()
{
    m_back->setVisible(!m_customLeading && m_canGoBack);
    // A widget added to a parent that is already showing stays hidden until it is shown
    // explicitly.
    if (m_customLeading) m_customLeading->setVisible(true);
}

} // namespace quillo
