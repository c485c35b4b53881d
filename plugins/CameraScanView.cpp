/*
 * Shows the live camera picture and passes on the barcodes read from it. Frames go from the
 * camera's thread straight to the decoder, whose reports return to the UI thread, where they
 * replace the picture and are emitted as texts. A failure clears the picture and paints its text
 * instead. It leaves the view marked as running, so stop must come before start can try again.
 */
#include "plugins/CameraScanView.h"

#include "app/platform/CameraScanner.h"
#include "plugins/FrameDecoder.h"

#include <QPainter>
#include <QPainterPath>

namespace quillo {

CameraScanView::CameraScanView(FrameSource* source, QWidget* parent)
    : QWidget(parent), m_source(source), m_decoder(new FrameDecoder(this))
{
    // The corners outside the rounded clip stay unpainted, so Qt must still fill in what lies
    // behind them.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_source->setParent(this);
    // The handler captures this pointer alone, so the camera's thread never touches the widget.
    FrameDecoder* decoder = m_decoder;
    // Called on the camera's thread: the decoder drops the frame at once when it is busy.
    m_source->setFrameHandler([decoder](FrameJob job) { decoder->submit(std::move(job)); });
    connect(m_source, &FrameSource::failed, this, &CameraScanView::showFailure);
    connect(m_decoder, &FrameDecoder::decoded, this, [this](const QStringList& texts, const QImage& preview) {
        // A report queued before stop can still arrive after it and is dropped here.
        if (!m_running) return;
        if (!preview.isNull()) {
            m_picture = preview;
            update();
        }
        Q_EMIT barcodesDetected(texts);
    });
}

CameraScanView::~CameraScanView()
{
    stop();
    // The frame handler refers to the decoder; no frame may reach it while the members go.
    m_source->setFrameHandler({});
}

void CameraScanView::start()
{
    if (m_running) return;
    m_running = true;
    // Cleared before the source starts, because a source may report failure from inside its start.
    m_failure.reset();
    m_decoder->setPreviewSide(int(std::max(width(), height()) * devicePixelRatioF()));
    m_source->start();
}

void CameraScanView::stop()
{
    if (!m_running) return;
    m_running = false;
    m_source->stop();
}

void CameraScanView::setCornerRadius(int radius)
{
    m_radius = radius;
    update();
}

void CameraScanView::showFailure(const QString& text)
{
    m_failure = text;
    // Without this, a later start would show the stale picture until a new frame came.
    m_picture = QImage();
    update();
}

void CameraScanView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_decoder->setPreviewSide(int(std::max(width(), height()) * devicePixelRatioF()));
}

void CameraScanView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    painter.fillRect(rect(), QColor(0x1c, 0x1c, 0x1e));
    if (!m_picture.isNull() && !m_failure) {
        // Cover: scale to fill the whole area, cutting off what sticks out, centred.
        const QSizeF source = m_picture.size();
        // For a 300x300 widget and a 1600x800 picture the scale is max(0.1875, 0.375) = 0.375, so
        // 800x800 picture pixels are shown, starting at x = 400, y = 0.
        const double scale = std::max(width() / source.width(), height() / source.height());
        const QSizeF shown(width() / scale, height() / scale);
        const QRectF part(
            QPointF((source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2), shown);
        painter.drawImage(QRectF(rect()), m_picture, part);
    }
    if (m_failure) {
        painter.setPen(QColor(255, 255, 255, 230));
        QFont font = painter.font();
        font.setPixelSize(15);
        painter.setFont(font);
        painter.drawText(QRectF(rect()).adjusted(28, 28, -28, -28), Qt::AlignCenter | Qt::TextWordWrap,
                         *m_failure);
    }
}

} // namespace quillo
