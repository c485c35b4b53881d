#include "app/common/ApplicationId.h"
#include "app/shell/AppEntry.h"
#include "embedding/BinaryMessenger.h"
#include "embedding/PluginRegistry.h"
#include "host/HardwareChannel.h"
#include "host/MainWindow.h"
#include "host/PluginRegistration.h"
#include "host/QrImageChannel.h"
#include "host/SingleInstance.h"
#include "host/WindowPlacement.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QThread>
#include <QTimer>

using namespace quillo;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // No organisation name: the data lives in $XDG_DATA_HOME/quillo, where quillo-cli looks too.
    QApplication::setApplicationName(QStringLiteral("quillo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLO_VERSION));
    QApplication::setDesktopFileName(applicationId());

    // The store lock comes from the application library; a lock that cannot even be opened (an unwritable
    // data directory) gives its reason in `lockFailure` instead of ending the program, so that the window
    // can show it.
    HostStore store = openHostStore();
    SingleInstance instance(store.file.value_or(QString()));
    std::optional<QString> lockFailure;
    if (store.file) {
        if (!store.tryClaim(lockFailure) && !lockFailure) {
            // Another window on this store: bring it forward instead of opening a second one.
            if (instance.notifyRunningInstance()) return 0;
            // Otherwise quillo-cli is writing; its writes take moments.
            QDeadlineTimer deadline(3000);
            while (!store.tryClaim(lockFailure) && !lockFailure && !deadline.hasExpired())
                QThread::msleep(100);
            if (!store.isClaimed() && !lockFailure) {
                QMessageBox::critical(nullptr, QStringLiteral("Quillo"),
                                      QStringLiteral("另一个程序正在使用 Quillo 的数据文件，请稍后再试。"));
                return 1;
            }
        }
        instance.listen();
    }

    // The messenger and registry outlive the window and the application's screens inside it.
    BinaryMessenger messenger;
    PluginRegistry registry(messenger);
    MainWindow window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::bringToFront);

    // Everything below runs before the event loop starts, so every plug-in and channel handler is in
    // place before the application's first call is delivered.
    registerPlugins(registry, &window);
    registerQrImageImportChannel(messenger);
    registerHardwareChannel(messenger);
    // Without the lock the application shows the reason on its start-up error screen and touches nothing;
    // its "重试" tries the lock again.
    const auto claimStore = [&store, &lockFailure]() -> std::optional<QString> {
        if (!store.file || store.isClaimed()) return std::nullopt;
        lockFailure.reset();
        if (store.tryClaim(lockFailure)) return std::nullopt;
        return lockFailure.value_or(QStringLiteral("另一个程序正在使用 Quillo 的数据文件，请稍后再试。"));
    };
    startApplication(messenger, registry, *window.view(), claimStore);

    window.rememberPlacementIn(windowSettingsFile());
    window.show();
    // The icon is decoded once the window is up. Qt keeps it for every window of the process, so it holds
    // the packaged sizes up to 256 px rather than one 512 px picture (1 MiB). Reading with the PNG reader
    // alone keeps every image plug-in (and the libraries behind them) out of the process.
    QTimer::singleShot(0, &window, [] {
        QIcon icon;
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            QImageReader reader(QStringLiteral(":/host/icons/%1/app.quillo.Quillo.png").arg(size), "png");
            reader.setAutoDetectImageFormat(false);
            const QImage image = reader.read();
            if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
        }
        QApplication::setWindowIcon(icon);
    });
    return app.exec();
}
