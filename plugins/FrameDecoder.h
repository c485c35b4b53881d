#pragma once

#include "app/platform/CameraScanner.h"

#include <QImage>
#include <QObject>
#include <QStringList>
#include <QThreadPool>

#include <atomic>

namespace quillo {

// Decodes camera frames on a worker thread, one at a time: a frame that arrives while another is being
// decoded is dropped unconverted, so a slow decode never builds a queue. Each decoded frame's report (every
// barcode, in reading order, possibly none) and a small picture for the preview arrive on the decoder's
// thread (the UI thread); the next frame is taken only after that delivery.
class FrameDecoder : public QObject
{
    Q_OBJECT

public:
    explicit FrameDecoder(QObject* parent = nullptr);
    ~FrameDecoder() override; // waits for a frame still being decoded

    // Thread-safe. False when the frame was dropped because another one is in flight.
    bool submit(FrameJob job);
    // The longest side of the preview pictures; 0 for none.
    void setPreviewSide(int side) { m_previewSide = side; }

    bool isBusy() const { return m_busy; }
    int droppedFrames() const { return m_dropped; }

Q_SIGNALS:
    void decoded(const QStringList& texts, const QImage& preview);

private:
    QThreadPool m_worker;
    std::atomic<bool> m_busy = false;
    std::atomic<int> m_dropped = 0;
    std::atomic<int> m_previewSide = 0;
};

} // namespace quillo
