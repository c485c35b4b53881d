#pragma once

#include "app/platform/CameraScanner.h"
#include "plugins/CameraScanView.h"

#include <QImage>
#include <QPointer>

#include <memory>
#include <optional>

namespace quillo::test {

// A camera that shows the pictures a test gives it, through the real view and decoder.
struct TestCameraState
{
    int starts = 0;
    int stops = 0;
    bool running = false;
    std::optional<QString> failure; // reported on start instead of running
};

class TestFrameSource : public FrameSource
{
public:
    explicit TestFrameSource(std::shared_ptr<TestCameraState> state) : m_state(std::move(state)) {}
    ~TestFrameSource() override { stop(); }

    void start() override
    {
        ++m_state->starts;
        if (m_state->failure) {
            Q_EMIT failed(*m_state->failure);
            return;
        }
        m_state->running = true;
    }
    void stop() override
    {
        if (!m_state->running) return;
        ++m_state->stops;
        m_state->running = false;
    }
    // Hands one frame to the decoder, as the camera's thread would; false when not running.
    bool push(const QImage& frame)
    {
        if (!m_state->running) return false;
        deliver([frame]() { return frame; });
        return true;
    }

private:
    std::shared_ptr<TestCameraState> m_state;
};

class FakeCameraScanner : public CameraScanner
{
public:
    CameraScanView* createView(QWidget* parent) override
    {
        auto* source = new TestFrameSource(state);
        this->source = source;
        view = new CameraScanView(source, parent);
        return view;
    }

    // Shows the frame to the current view's camera.
    bool show(const QImage& frame) { return source && source->push(frame); }

    std::shared_ptr<TestCameraState> state = std::make_shared<TestCameraState>();
    QPointer<TestFrameSource> source;
    QPointer<CameraScanView> view;
};

} // namespace quillo::test
