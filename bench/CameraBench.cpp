// The camera path: how many 1280×720 frames per second the worker decodes, and how much UI-thread time
// each detection report costs (delivery, preview hand-over, the report signal).
//
//   QT_QPA_PLATFORM=offscreen camera_bench

#include "app/transfer/QrCodeRenderer.h"
#include "plugins/CameraScanView.h"
#include "tests/support/FakeCameraScanner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>

#include <cstdio>
#include <ctime>

using namespace quillo;

namespace {

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

QImage frame(bool withCode)
{
    QImage image(1280, 720, QImage::Format_RGB32);
    image.fill(QColor(118, 112, 104));
    QPainter painter(&image);
    painter.setPen(QPen(QColor(60, 60, 60), 3));
    for (int i = 0; i < 12; ++i)
        painter.drawLine(0, i * 60, 1280, 720 - i * 50); // some edges to look at
    if (withCode)
        painter.drawImage(
            460, 180,
            renderQrCode(QStringLiteral("otpauth://totp/Bench:frame?secret=JBSWY3DPEHPK3PXP&issuer=Bench"),
                         360, 20));
    return image;
}

void run(const char* label, const QImage& picture)
{
    test::FakeCameraScanner camera;
    CameraScanView* view = camera.createView(nullptr);
    view->resize(360, 360);
    int reports = 0;
    int found = 0;
    QEventLoop loop;
    QObject::connect(view, &CameraScanView::barcodesDetected, view, [&](const QStringList& texts) {
        ++reports;
        found += !texts.isEmpty();
        loop.quit();
    });
    view->start();
    constexpr int frames = 120;
    QElapsedTimer wall;
    wall.start();
    const double uiStart = threadCpuMs();
    for (int i = 0; i < frames; ++i) {
        camera.show(picture);
        loop.exec();
    }
    const double uiMs = threadCpuMs() - uiStart;
    const double seconds = wall.nsecsElapsed() / 1e9;
    std::printf(
        "%-22s %6.1f frames/s decoded   UI thread %.3f ms per report   (%d of %d reports with a code)\n",
        label, frames / seconds, uiMs / reports, found, reports);
    delete view;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    run("1280x720 with a code", frame(true));
    run("1280x720 without", frame(false));
    return 0;
}
