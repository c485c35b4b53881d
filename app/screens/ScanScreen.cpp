/*
 * Runs the camera page: it lays out a square camera view above a status panel, and turns the texts
 * the camera reports into imports. A report enters handleReport, which picks a payload, awaits
 * importPayload and then shows progress, a failure popup or a completion popup, or closes the
 * page. Three flags shared by these steps (busy, closing, failure popup open) decide whether a new
 * report is taken. Since the page can be deleted while a step is awaited, its members may be used
 * afterwards only once a weak pointer has been checked.
 */
#include "app/screens/ScanScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/platform/CameraScanner.h"
#include "app/screens/ImportFlows.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "plugins/CameraScanView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace quillo {

namespace {

// Bounds of the camera square's side, in logical pixels; layoutCamera clamps to them.
constexpr int minCameraSide = 220;
constexpr int maxCameraSide = 360;
constexpr int viewfinderInset = 20;
constexpr int cameraRadius = 18;

// The white outline that shows where to hold the code; clicks pass through to the camera view.
class Viewfinder : public QWidget
{
public:
    explicit Viewfinder(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Without a background of its own the widget leaves the camera picture visible around the
        // outline.
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(Qt::NoBrush);
        // The inset counts on both sides: in a 360 pixel square the outline is 320 wide.
        const QRectF frame =
            QRectF(rect()).adjusted(viewfinderInset, viewfinderInset, -viewfinderInset, -viewfinderInset);
        painter.drawRoundedRect(frame, 14, 14);
    }
};

// The centred column of the camera square and the status panel, sized by the page (layoutCamera). Its
// smallest size is the smallest square's, so the window's own minimum never follows the current size.
class SideColumn : public QWidget
{
public:
    explicit SideColumn(QWidget* parent) : QWidget(parent)
    {
        // The column may shrink below its hint in width, but its height is exactly the hint's.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    void setHint(QSize hint)
    {
        // An unchanged hint requests no further layout pass, so repeated calls from layoutCamera
        // settle.
        if (hint == m_hint) return;
        m_hint = hint;
        updateGeometry();
    }
    QSize sizeHint() const override { return m_hint; }
    QSize minimumSizeHint() const override { return {minCameraSide, m_hint.height()}; }

private:
    QSize m_hint{maxCameraSide, maxCameraSide};
};

// Title and message are taken by value, because the coroutine keeps them while the dialog is open
// and the caller's strings may be gone by then.
QCoro::Task<> showAlert(QWidget* anchor, QString title, QString message)
{
    QList<DialogButton> buttons;
    buttons.append(DialogButton{QStringLiteral("确定"), DialogButton::Role::Default});
    co_await showAlertDialog(anchor, std::move(title), std::move(message), std::move(buttons));
}

} // namespace

// The page keeps a reference to the repository, which must therefore outlive it; the scanner is
// used just here, to create the view.
ScanScreen::ScanScreen(VaultRepository& repository, CameraScanner& scanner, Clock clock, QWidget* parent)
    : PageFrame(QStringLiteral("扫码导入"), parent), m_repository(repository), m_clock(std::move(clock))
{
    setObjectName(QStringLiteral("scanScreen"));
    QVBoxLayout* column = bodyLayout();
    column->setContentsMargins(24, 12, 24, 24);
    column->setSpacing(16);

    m_column = new SideColumn(this);
    auto* columnLayout = new QVBoxLayout(m_column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(16);
    // The children get fixed sizes from layoutCamera; they must not become the column's minimum.
    columnLayout->setSizeConstraint(QLayout::SetNoConstraint);
    m_cameraArea = new QWidget(m_column);
    m_cameraArea->setObjectName(QStringLiteral("scanCameraArea"));
    m_camera = scanner.createView(m_cameraArea);
    m_camera->setCornerRadius(cameraRadius);
    // As a child of the camera view, the outline is stacked above the picture and follows its size
    // through the layout below.
    auto* viewfinder = new Viewfinder(m_camera);
    viewfinder->setObjectName(QStringLiteral("scanViewfinder"));
    auto* cameraLayout = new QVBoxLayout(m_cameraArea);
    cameraLayout->setContentsMargins(0, 0, 0, 0);
    cameraLayout->addWidget(m_camera);
    auto* viewfinderLayout = new QVBoxLayout(m_camera);
    viewfinderLayout->setContentsMargins(0, 0, 0, 0);
    viewfinderLayout->addWidget(viewfinder);
    columnLayout->addWidget(m_cameraArea);

    m_statusPanel = new QWidget(m_column);
    m_statusPanel->setObjectName(QStringLiteral("scanStatusPanel"));
    m_statusPanel->setAttribute(Qt::WA_StyledBackground);
    m_statusPanel->setStyleSheet(QStringLiteral(
        "#scanStatusPanel { background: rgba(20, 20, 24, 190); border-radius: 12px; }"
        "#scanStatusPanel QLabel { color: white; font-size: 14px; background: transparent; }"));
    auto* statusLayout = new QHBoxLayout(m_statusPanel);
    statusLayout->setContentsMargins(16, 12, 16, 12);
    statusLayout->setSpacing(10);
    m_busy = new BusyIndicator(18, m_statusPanel);
    m_busy->setColour(Qt::white);
    m_busy->setVisible(false);
    m_status = new QLabel(m_statusPanel);
    m_status->setObjectName(QStringLiteral("scanStatusText"));
    m_status->setWordWrap(true);
    statusLayout->addWidget(m_busy, 0, Qt::AlignVCenter);
    statusLayout->addWidget(m_status, 1);
    columnLayout->addWidget(m_statusPanel);
    column->addWidget(m_column, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Also runs layoutCamera, so the camera area, the indicator, the label and the panel must
    // exist by now.
    updateStatus();
    body()->installEventFilter(this);
    layoutCamera();

    connect(m_camera, &CameraScanView::barcodesDetected, this,
            [this](const QStringList& texts) { startDetached(handleReport(texts), "scanned codes"); });
    // The camera goes as soon as the page leaves the stack, not only when it is deleted.
    connect(this, &PageFrame::closed, m_camera, &CameraScanView::stop);
}

// Covers a page deleted without having been closed. The view is a child widget and still exists at
// this point, so stop() can run more than once for one page.
ScanScreen::~ScanScreen() { m_camera->stop(); }

QString ScanScreen::defaultStatusText()
{
    return QStringLiteral("扫描标准 TOTP 二维码，或 Google 验证器迁移二维码。");
}

// Once a migration code has set a progress message, it replaces the default text until the next
// progress arrives; a failed scan does not reset it.
QString ScanScreen::statusText() const { return m_statusMessage.value_or(defaultStatusText()); }

void ScanScreen::showEvent(QShowEvent* event)
{
    PageFrame::showEvent(event);
    layoutCamera();
    // A page shown again while it closes must not turn the camera back on.
    if (!m_closing) m_camera->start();
}

bool ScanScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The square follows the body's width, which is known only once the body itself was resized.
    if (watched == body() && event->type() == QEvent::Resize) layoutCamera();
    return PageFrame::eventFilter(watched, event);
}

// Sizes square and panel from the body's width. With 24 pixel margins, a body 500 wide leaves 452
// and gives a side of 360; 300 gives 252; 240 leaves 192 and is raised to 220.
void ScanScreen::layoutCamera()
{
    const QMargins margins = bodyLayout()->contentsMargins();
    const int available = body()->width() - margins.left() - margins.right();
    const int side = std::clamp(available, minCameraSide, maxCameraSide);
    m_cameraArea->setFixedSize(side, side);
    // The panel is as wide as the square and as high as its wrapped text.
    const QMargins padding = m_statusPanel->layout()->contentsMargins();
    int textWidth = side - padding.left() - padding.right();
    // The flag is asked rather than isVisible(), which is false for as long as the page itself is
    // not shown.
    if (m_scanBusy) textWidth -= m_busy->sizeHint().width() + m_statusPanel->layout()->spacing();
    // The indicator's height counts even while it is hidden, so showing it adds no height of its
    // own.
    const int panelHeight = std::max(m_status->heightForWidth(textWidth), m_busy->sizeHint().height()) +
                            padding.top() + padding.bottom();
    m_statusPanel->setFixedSize(side, panelHeight);
    // The cast holds because the constructor makes m_column a SideColumn; the header cannot name
    // that type, which is local to this file.
    static_cast<SideColumn*>(m_column)->setHint(
        QSize(side, side + m_column->layout()->spacing() + panelHeight));
}

void ScanScreen::setScanBusy(bool busy)
{
    // Set before layoutCamera, which reads the flag to find the width left for the text.
    m_scanBusy = busy;
    m_busy->setVisible(busy);
    layoutCamera();
}

void ScanScreen::updateStatus()
{
    m_status->setText(statusText());
    layoutCamera();
}

void ScanScreen::closeWithImport()
{
    // Set first, so that reports still on their way are ignored while the page closes.
    m_closing = true;
    m_camera->stop();
    finish(true);
}

QCoro::Task<> ScanScreen::handleReport(QStringList texts)
{
    // While the failure popup is open the camera goes on, but a bad code held in view would otherwise
    // open one popup per frame.
    if (m_scanBusy || m_closing || m_failureOpen) co_return;
    const std::optional<QString> payload = firstSupportedPayload(texts);
    if (!payload) co_return; // other codes are no concern of this page
    // Raised before the first co_await, so a second report that arrives during the import stops at
    // the check above.
    setScanBusy(true);
    const QPointer self(this);
    std::optional<QString> failure;
    std::optional<PayloadImport> imported;
    try {
        const QPointer<QObject> owner(this);
        imported = co_await importPayload(owner, m_repository, m_migrationBatches, *payload, m_clock);
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the text is kept and the popup opens
        // further down.
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (failure) {
        // The next flag takes over from the busy flag with no suspension between them, so no
        // report slips through. Once the popup is dismissed, scanning goes on.
        setScanBusy(false);
        m_failureOpen = true;
        co_await showAlert(this, QStringLiteral("导入失败"), *failure);
        if (self) m_failureOpen = false;
        co_return;
    }
    if (!imported) co_return; // the page went during the import
    // The batch is still incomplete: the page stays open and takes the next code.
    if (imported->progress) {
        m_statusMessage = imported->progress;
        updateStatus();
        setScanBusy(false);
        co_return;
    }
    if (imported->completion) {
        // The busy flag stays set during this popup, so the camera cannot start another import
        // before the page closes.
        co_await showAlert(this, QStringLiteral("导入完成"), *imported->completion);
        if (!self) co_return;
    }
    closeWithImport();
}

QCoro::Task<bool> openScanScreen(QWidget* from, VaultRepository& repository, CameraScanner& scanner,
                                 Clock clock)
{
    NavigationStack* stack = NavigationStack::of(from);
    if (!stack) co_return false;
    const QVariant result =
        co_await stack->pushAndWait(new ScanScreen(repository, scanner, std::move(clock)));
    // A page left without a result yields an invalid variant, which converts to false.
    co_return result.toBool();
}

} // namespace quillo
