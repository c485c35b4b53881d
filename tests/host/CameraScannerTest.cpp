/*
 * Drives the camera scan view and its frame decoder with drawn frames. A fake scanner creates the
 * view, and frames handed to the fake come back as barcodesDetected signals, which the tests
 * collect while the event loop runs. The decoder is also tested alone, with one conversion held up
 * on a semaphore so that the in-flight state lasts as long as the test needs it. The last test
 * takes the real scanner and is skipped where a video input exists.
 */
#include "app/transfer/QrCodeRenderer.h"
#include "plugins/CameraScanView.h"
#include "plugins/FrameDecoder.h"
#include "plugins/QtCameraScanner.h"
#include "tests/support/FakeCameraScanner.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// A 1280×720 camera frame with the codes side by side on a grey desk.
QImage cameraFrame(const QStringList& payloads)
{
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(QColor(120, 116, 110));
    QPainter painter(&frame);
    // The step of 420 pixels puts the codes at x = 80, 500, 920, so the order of the payloads is
    // also their order from left to right. An empty list leaves the plain desk.
    for (int i = 0; i < payloads.size(); ++i)
        painter.drawImage(80 + i * 420, 180, renderQrCode(payloads[i], 360, 20));
    return frame;
}

TEST(CameraScanView, ReportsEveryCodeOfAFrameInReadingOrderOnTheUiThread)
{
    FakeCameraScanner camera;
    std::unique_ptr<CameraScanView> view(camera.createView(nullptr));
    view->resize(300, 300);
    QList<QStringList> reports;
    QObject::connect(view.get(), &CameraScanView::barcodesDetected, view.get(),
                     [&](const QStringList& texts) {
                         EXPECT_EQ(QThread::currentThread(), qApp->thread());
                         reports.append(texts);
                     });
    view->start();
    ASSERT_TRUE(camera.show(cameraFrame(
        {QStringLiteral("https://example.com/a"), QStringLiteral("otpauth://totp/x?secret=AAAA")})));
    // The report may come after show has returned, so the event loop runs until it is there or ten
    // seconds have passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 10'000));
    EXPECT_EQ(reports.first(), (QStringList{QStringLiteral("https://example.com/a"),
                                            QStringLiteral("otpauth://totp/x?secret=AAAA")}));
    // The preview is the frame, small enough for the view.
    EXPECT_FALSE(view->lastPicture().isNull());
    EXPECT_LE(view->lastPicture().height(), 300);
    // A frame without codes is reported too, as an empty list.
    ASSERT_TRUE(camera.show(cameraFrame({})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.size() == 2; }, 10'000));
    EXPECT_TRUE(reports.last().isEmpty());
}

TEST(FrameDecoder, DropsFramesWhileOneIsInFlight)
{
    FrameDecoder decoder;
    QSemaphore release;
    QSignalSpy decoded(&decoder, &FrameDecoder::decoded);
    bool secondConverted = false;
    // The conversion waits on the semaphore, which keeps this frame in flight until the release
    // below. submit must return without running it on this thread, or the test would block here
    // for good.
    ASSERT_TRUE(decoder.submit([&release]() {
        release.acquire();
        return cameraFrame({QStringLiteral("first")});
    }));
    EXPECT_FALSE(decoder.submit([&secondConverted]() {
        secondConverted = true;
        return QImage();
    }));
    // Released only after the second submit, so that the first frame is certain to be still in
    // flight at that call.
    release.release();
    ASSERT_TRUE(decoded.wait(10'000));
    EXPECT_FALSE(secondConverted); // a dropped frame is never even converted
    EXPECT_EQ(decoder.droppedFrames(), 1);
    EXPECT_EQ(decoded.first().first().toStringList(), QStringList{QStringLiteral("first")});
    // Free again once the report was delivered.
    EXPECT_TRUE(decoder.submit([]() { return QImage(); }));
    // A null image ends in a decoded signal as well.
    ASSERT_TRUE(decoded.wait(10'000));
}

TEST(CameraScanView, StoppingOrClosingReleasesTheCameraAndEndsReports)
{
    FakeCameraScanner camera;
    // A plain pointer without a parent, because the test deletes the view itself to see what its
    // destructor does to the camera.
    auto* view = camera.createView(nullptr);
    QSignalSpy reports(view, &CameraScanView::barcodesDetected);
    view->start();
    EXPECT_TRUE(camera.state->running);
    view->stop();
    EXPECT_FALSE(camera.state->running);
    EXPECT_FALSE(camera.show(cameraFrame({QStringLiteral("late")})));
    view->start();
    // The view is deleted while started, so the second stop has to come from its destruction: two
    // starts, two stops.
    delete view;
    EXPECT_EQ(camera.state->starts, 2);
    EXPECT_EQ(camera.state->stops, 2);
}

TEST(CameraScanView, ShowsTheCameraFailureInItsArea)
{
    FakeCameraScanner camera;
    // Set before start, as the text is expected right after that call, with no event loop run in
    // between.
    camera.state->failure = cameraPermissionText();
    std::unique_ptr<CameraScanView> view(camera.createView(nullptr));
    view->resize(300, 300);
    view->start();
    EXPECT_EQ(view->failureText(), cameraPermissionText());
    // The text is painted inside the view: light pixels within the dark area, away from its edges.
    const QImage shot = view->grab().toImage();
    int light = 0;
    for (int y = 40; y < shot.height() - 40; ++y)
        for (int x = 40; x < shot.width() - 40; ++x)
            light += qGray(shot.pixel(x, y)) > 160;
    EXPECT_GT(light, 50);
}

// This machine has no camera: the real plug-in says so in the view.
TEST(QtCameraScanner, WithoutACameraTheViewSaysSo)
{
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "a camera is attached";
    QtCameraScanner scanner;
    std::unique_ptr<CameraScanView> view(scanner.createView(nullptr));
    view->start();
    // The failure may arrive some time after start, so it is awaited rather than read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->failureText().has_value(); }, 5'000));
    EXPECT_EQ(view->failureText(), noCameraText());
}

} // namespace
