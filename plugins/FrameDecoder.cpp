#include "plugins/FrameDecoder.h"

#include "app/transfer/BarcodeModule.h"

namespace quillo {

FrameDecoder::FrameDecoder(QObject* parent) : QObject(parent)
{
    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("camera-decoder"));
}

FrameDecoder::~FrameDecoder() { m_worker.waitForDone(); }

bool FrameDecoder::submit(FrameJob job)
{
    if (m_busy.exchange(true)) {
        ++m_dropped;
        return false;
    }
    const int previewSide = m_previewSide;
    m_worker.start([this, job = std::move(job), previewSide]() {
        QImage frame;
        QStringList texts;
        try {
            frame = job();
            texts = readBarcodeTextsWhenNeeded(frame, ReadEffort::CameraFrame);
        } catch (...) {
            // A frame that cannot be converted or read is just a frame without codes.
        }
        QImage preview;
        if (previewSide > 0 && !frame.isNull())
            preview = frame.scaled(previewSide, previewSide, Qt::KeepAspectRatioByExpanding,
                                   Qt::SmoothTransformation);
        // Delivered on our own thread; dropped by Qt if the decoder is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, texts = std::move(texts), preview = std::move(preview)]() {
                m_busy = false;
                Q_EMIT decoded(texts, preview);
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace quillo
