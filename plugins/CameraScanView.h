#pragma once

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace quillo {

class FrameDecoder;
class FrameSource;

// A live camera picture that reports the barcodes it sees. The picture covers the widget (scaled to fill,
// cut at the sides) inside rounded corners; when the camera cannot be used, the reason is shown in the
// same area instead.
class CameraScanView : public QWidget
{
    Q_OBJECT

public:
    // Takes ownership of the source.
    CameraScanView(FrameSource* source, QWidget* parent = nullptr);
    ~CameraScanView() override;

    void start();
    // Releases the camera; no report arrives after this.
    void stop();
    bool isRunning() const { return m_running; }

    void setCornerRadius(int radius);
    std::optional<QString> failureText() const { return m_failure; }
    const QImage& lastPicture() const { return m_picture; }
    FrameDecoder* decoder() const { return m_decoder; }

Q_SIGNALS:
    // Every barcode of one analysed frame, in reading order; may be empty. On the UI thread.
    void barcodesDetected(const QStringList& texts);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showFailure(const QString& text);

    FrameSource* m_source;
    FrameDecoder* m_decoder;
    QImage m_picture;
    std::optional<QString> m_failure;
    int m_radius = 16;
    bool m_running = false;
};

} // namespace quillo
