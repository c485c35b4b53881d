/*
 * Builds a pager for QR codes: one child widget per item sits in a wide strip, and a viewport
 * clips that strip to the current page. Buttons, arrow keys and sideways wheel movement end in
 * setCurrentIndex, which clamps the index, moves the strip and refreshes title, position and
 * buttons. A resize of the viewport goes through the event filter instead, which lays the strip
 * out again and ends a running slide. Both paths derive the strip's offset from m_index and the
 * viewport's width.
 */
#include "app/screens/QrPagesScreen.h"

#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"
#include "app/transfer/QrCodeRenderer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcQrPages, "quillo.screens.qrpages")

// One wheel notch (or this much touchpad travel, in the same units) moves one page.
constexpr int wheelStep = 120;

// A QR code drawn for the device pixels it lands on, so its modules stay sharp at any scale factor.
class QrCodeView : public QWidget
{
public:
    QrCodeView(QString payload, QWidget* parent) : QWidget(parent), m_payload(std::move(payload))
    {
        setFixedSize(qrCodeSize, qrCodeSize);
        // With this attribute Qt does not clear the background first, so paintEvent has to cover
        // the whole square itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const qreal ratio = devicePixelRatioF();
        // The image is kept between paints and made again when there is none or the scale factor
        // has changed. At a ratio of 1.5 the 280 pixel square needs an image 420 pixels wide.
        if (m_image.isNull() || !qFuzzyCompare(m_ratio, ratio)) {
            m_ratio = ratio;
            try {
                m_image = renderQrCode(m_payload, qRound(qrCodeSize * ratio), qRound(qrCodeMargin * ratio));
                // Lets drawImage treat the enlarged image as qrCodeSize logical pixels; without it
                // a ratio above 1 would show just the top left part.
                m_image.setDevicePixelRatio(ratio);
            } catch (...) {
                // An exception must not leave a Qt event handler. The null image leaves a plain
                // white square, and the next paint tries again.
                qCWarning(lcQrPages) << "A page's code could not be drawn:"
                                     << displayTextOf(std::current_exception());
                m_image = QImage();
            }
        }
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        if (!m_image.isNull()) painter.drawImage(QPointF(0, 0), m_image);
    }

private:
    QString m_payload;
    QImage m_image;
    qreal m_ratio = 0;
};

// Makes one page owned by `parent`. The equal stretches above and below keep subtitle and code
// centred vertically; layoutStrip gives the page its place in the strip later.
QWidget* buildPage(const QrPageItem& item, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("qrPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addStretch(1);
    auto* subtitle = new QLabel(item.subtitle, page);
    subtitle->setObjectName(QStringLiteral("qrPageSubtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(
        QStringLiteral("font-size: 14px; color: %1;").arg(palette::textSecondary().name()));
    column->addWidget(subtitle);
    auto* frame = new QFrame(page);
    frame->setObjectName(QStringLiteral("qrFrame"));
    // The selector keeps the border on the frame itself; a rule without one would pass down to its
    // children.
    frame->setStyleSheet(
        QStringLiteral("QFrame#qrFrame { background: #ffffff; border: 1px solid %1; border-radius: %2px; }")
            .arg(palette::border().name())
            .arg(palette::cardRadius));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(14, 14, 14, 14);
    frameLayout->addWidget(new QrCodeView(item.payload, frame));
    column->addWidget(frame, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

} // namespace

QrPagesScreen::QrPagesScreen(const QString& title, const QString& description, QList<QrPageItem> items,
                             QWidget* parent)
    : PageFrame(title, parent), m_items(std::move(items))
{
    setObjectName(QStringLiteral("qrPagesScreen"));
    auto* heading = new QWidget(body());
    auto* headingLayout = new QVBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(6);
    m_itemTitle = new QLabel(heading);
    m_itemTitle->setObjectName(QStringLiteral("qrItemTitle"));
    m_itemTitle->setTextFormat(Qt::PlainText);
    m_itemTitle->setAlignment(Qt::AlignCenter);
    setTextRole(m_itemTitle, TextRole::Heading);
    auto* describe = new QLabel(description, heading);
    describe->setObjectName(QStringLiteral("qrDescription"));
    describe->setTextFormat(Qt::PlainText);
    describe->setAlignment(Qt::AlignCenter);
    describe->setWordWrap(true);
    setTextRole(describe, TextRole::Caption);
    headingLayout->addWidget(m_itemTitle);
    headingLayout->addWidget(describe);
    bodyLayout()->addWidget(heading);

    m_viewport = new QWidget(body());
    m_viewport->setObjectName(QStringLiteral("qrPageArea"));
    // Room for the code, the frame's 14 pixel margins and 1 pixel border on both sides, and 48
    // more: 280 + 28 + 2 + 48 = 358. Change it together with the margins in buildPage.
    m_viewport->setMinimumHeight(qrCodeSize + 2 * 14 + 2 + 48);
    m_strip = new QWidget(m_viewport);
    for (const QrPageItem& item : std::as_const(m_items))
        m_pages.append(buildPage(item, m_strip));
    m_viewport->installEventFilter(this);
    // Wheel events go first to the widget under the pointer, so the descendants are watched too.
    // This must follow the loop that builds the pages, because widgets added later are not
    // covered.
    for (QWidget* child : m_viewport->findChildren<QWidget*>())
        child->installEventFilter(this);
    bodyLayout()->addWidget(m_viewport, 1);

    // The strip is in no layout, so nothing else moves it while its position is animated.
    m_slide = new QPropertyAnimation(m_strip, "pos", this);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);

    m_position = new QLabel(body());
    m_position->setObjectName(QStringLiteral("qrPosition"));
    m_position->setAlignment(Qt::AlignCenter);
    m_position->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: 600; color: %1;").arg(palette::textSecondary().name()));
    bodyLayout()->addWidget(m_position);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_previous = new QPushButton(QStringLiteral("上一步"), body());
    m_previous->setObjectName(QStringLiteral("qrPrevious"));
    setButtonVariant(m_previous, ButtonVariant::Secondary);
    m_primary = new QPushButton(body());
    m_primary->setObjectName(QStringLiteral("qrPrimary"));
    setButtonVariant(m_primary, ButtonVariant::Primary);
    for (QPushButton* button : {m_previous, m_primary}) {
        button->setMinimumHeight(palette::controlHeight + 4);
        button->setMinimumWidth(150);
        // Makes Enter press the focused button, not just Space.
        button->setAutoDefault(true);
    }
    buttons->addStretch(1);
    buttons->addWidget(m_previous);
    buttons->addWidget(m_primary);
    buttons->addStretch(1);
    bodyLayout()->addLayout(buttons);
    connect(m_previous, &QPushButton::clicked, this, &QrPagesScreen::previous);
    connect(m_primary, &QPushButton::clicked, this, [this] {
        if (m_index + 1 >= pageCount()) {
            finish();
        } else {
            next();
        }
    });

    const auto shortcut = [this](QKeySequence key, auto slot) {
        auto* action = new QShortcut(key, this);
        // The keys work while the focus is on this screen or inside it, so other pages keep their
        // own arrow keys.
        action->setContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QShortcut::activated, this, slot);
    };
    shortcut(QKeySequence(Qt::Key_Left), [this] { previous(); });
    // On the last page this does nothing, since the index is clamped; unlike the primary button,
    // the key does not close the screen.
    shortcut(QKeySequence(Qt::Key_Right), [this] { next(); });
    shortcut(QKeySequence(Qt::Key_Escape), [this] { finish(); });

    setFocusProxy(m_primary);
    // Called directly, because setCurrentIndex(0) would return early with m_index already 0.
    updateControls();
}

void QrPagesScreen::setCurrentIndex(int index, bool animated)
{
    // Lets next() and previous() step without checking the ends: with 3 pages, next() on index 2
    // asks for 3, gets 2 and returns below.
    index = qBound(0, index, pageCount() - 1);
    if (index == m_index) return;
    m_index = index;
    m_wheelAccumulated = 0;
    const QPoint target(-m_index * m_viewport->width(), 0);
    // Stopping leaves the strip where it is, so a new slide starts from that point instead of
    // jumping.
    m_slide->stop();
    if (animated && m_animationMs > 0 && isVisible()) {
        m_slide->setDuration(m_animationMs);
        m_slide->setStartValue(m_strip->pos());
        m_slide->setEndValue(target);
        m_slide->start();
    } else {
        m_strip->move(target);
    }
    updateControls();
}

void QrPagesScreen::next() { setCurrentIndex(m_index + 1); }

void QrPagesScreen::previous() { setCurrentIndex(m_index - 1); }

void QrPagesScreen::updateControls()
{
    const QrPageItem& item = m_items.at(m_index);
    m_itemTitle->setText(item.title);
    m_position->setText(QString::number(m_index + 1) + QStringLiteral(" / ") + QString::number(pageCount()));
    m_position->setAccessibleName(QStringLiteral("第 %1 页，共 %2 页").arg(m_index + 1).arg(pageCount()));
    m_previous->setEnabled(m_index > 0);
    const bool last = m_index + 1 >= pageCount();
    m_primary->setText(last ? QStringLiteral("完成") : QStringLiteral("下一步"));
    // The focused button must not vanish from under the keyboard on the first page.
    if (!m_previous->isEnabled() && m_previous->hasFocus()) m_primary->setFocus(Qt::OtherFocusReason);
}

// Places the pages side by side at the viewport's size. With 3 pages and a width of 600 the strip
// is 1800 wide, and index 2 puts it at x = -1200.
void QrPagesScreen::layoutStrip()
{
    const QSize page = m_viewport->size();
    m_strip->resize(page.width() * pageCount(), page.height());
    for (int i = 0; i < m_pages.size(); ++i)
        m_pages.at(i)->setGeometry(i * page.width(), 0, page.width(), page.height());
    // A running slide aims at an offset computed from the old width, so it is dropped and the
    // strip goes straight to its place.
    m_slide->stop();
    m_strip->move(-m_index * page.width(), 0);
}

bool QrPagesScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_viewport && event->type() == QEvent::Resize) layoutStrip();
    if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Touchpads report pixels, mice report notches; both move pages only sideways.
        int delta = wheel->pixelDelta().x() != 0 ? wheel->pixelDelta().x() : wheel->angleDelta().x();
        // Undoes the system's reversal of the scroll direction, so that the physical movement
        // decides which way the pages turn.
        if (wheel->inverted()) delta = -delta;
        if (delta != 0) {
            // Movement during a slide is swallowed but not counted, so one long swipe does not
            // race through several pages.
            if (m_slide->state() != QAbstractAnimation::Running) {
                m_wheelAccumulated += delta;
                // Deltas of -50, -50 and -50 add up to -150 and turn one page forward; the extra
                // 30 is dropped, not carried over.
                if (m_wheelAccumulated <= -wheelStep) {
                    next();
                    // On the last page next() changes nothing and leaves the sum alone, so it is
                    // cleared here as well.
                    m_wheelAccumulated = 0;
                } else if (m_wheelAccumulated >= wheelStep) {
                    previous();
                    m_wheelAccumulated = 0;
                }
            }
            return true;
        }
    }
    return PageFrame::eventFilter(watched, event);
}

} // namespace quillo
