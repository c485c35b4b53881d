/*
 * Pictures the scan page without a camera, partway through a batch, and busy with an import
 * result. The first state uses the real camera plug-in; the other two use a fake scanner that is
 * fed a painted desk picture with a QR code on it. A block with the fake waits for the camera to
 * run, shows it one frame, and saves after the page has reacted.
 */
#include "tools/ScanScreenshots.h"

#include "app/screens/ScanScreen.h"
#include "app/shell/NavigationStack.h"
#include "app/transfer/MigrationPayload.h"
#include "app/transfer/QrCodeRenderer.h"
#include "plugins/CameraScanView.h"
#include "plugins/QtCameraScanner.h"
#include "tests/support/FakeCameraScanner.h"
#include "tests/support/MigrationUriBuilder.h"
#include "tools/EventSpin.h"
#include "tools/SceneStore.h"

#include <QCoroTask>
#include <QPainter>

#include <memory>

namespace quillo {

namespace {

// A camera picture: a code on a sheet of paper on a desk, a little off centre.
QImage deskWith(const QString& payload)
{
    QImage frame(1280, 720, QImage::Format_RGB32);
    QLinearGradient light(0, 0, 1280, 720);
    light.setColorAt(0, QColor(84, 78, 70));
    light.setColorAt(1, QColor(150, 140, 128));
    QPainter painter(&frame);
    // A new QImage has undefined pixels, so this fill has to cover the whole frame.
    painter.fillRect(frame.rect(), light);
    painter.fillRect(QRect(400, 120, 500, 500), QColor(236, 234, 228));
    // The sheet spans 400 to 900 across and 120 to 620 down, so a code 400 wide placed at 450, 170
    // keeps 50 of paper on all sides.
    painter.drawImage(450, 170, renderQrCode(payload, 400, 20));
    return frame;
}

// The page works with the caller's scanner, so the scanner has to be declared before the scene in
// order to outlive it.
struct ScanScene : SceneStore
{
    explicit ScanScene(CameraScanner& scanner)
    {
        stack.setRoot(new QWidget);
        stack.resize(1000, 720);
        screen = new ScanScreen(*repository, scanner);
        stack.push(screen);
        stack.show();
    }

    NavigationStack stack;
    ScanScreen* screen = nullptr;
};

// For index 1 the secret is ten 'b' bytes and the account is "bob" of "Chat". An index past the
// end of the list would give empty names, as value() returns a default account.
QString batchCode(int index, const QList<Account>& accounts)
{
    return test::MigrationUriBuilder::uri(
        {{QByteArray(10, char('a' + index)), accounts.value(index).name, accounts.value(index).issuer}}, 5,
        index, 3);
}

} // namespace

void shootScanScreens(const std::function<bool(QWidget*, const QString&)>& save)
{
    {
        // The real camera plug-in: on a machine without a camera the view says so in its own area.
        QtCameraScanner scanner;
        ScanScene scene(scanner);
        spinUntil([&] { return scene.screen->cameraView()->failureText().has_value(); });
        settleEvents();
        save(&scene.stack, QStringLiteral("scan-camera-unavailable"));
    }
    QList<Account> accounts;
    const QStringList issuers{QStringLiteral("Mail"), QStringLiteral("Chat"), QStringLiteral("Shop")};
    const QStringList names{QStringLiteral("alice@example.com"), QStringLiteral("bob"),
                            QStringLiteral("carol")};
    for (int i = 0; i < 3; ++i) {
        Account account;
        account.issuer = issuers[i];
        account.name = names[i];
        accounts.append(account);
    }
    {
        // The first code of a batch of three is in view.
        test::FakeCameraScanner camera;
        ScanScene scene(camera);
        spinUntil([&] { return camera.state->running; });
        // Shown only after the camera runs, so the page is already looking when the frame arrives.
        camera.show(deskWith(batchCode(1, accounts)));
        spinUntil([&] { return scene.screen->statusMessage().has_value(); });
        settleEvents();
        save(&scene.stack, QStringLiteral("scan-progress"));
    }
    {
        // A one-code batch whose account is already stored: busy while "导入完成" is shown.
        test::FakeCameraScanner camera;
        ScanScene scene(camera);
        Account stored = accounts.first();
        stored.id = newAccountId();
        stored.secret = QStringLiteral("MFRGGZDFMZTWQ2LK");
        // Blocks until the account is stored, because the import has to find it there.
        QCoro::waitFor(scene.repository->saveAccount(stored));
        // Pairs the stored account with a new one, which gets its own id and a secret ending in L
        // instead of K.
        QList<Account> batch{stored, accounts.at(1)};
        batch[1].id = newAccountId();
        batch[1].secret = QStringLiteral("MFRGGZDFMZTWQ2LL");
        const QList<MigrationPage> pages = buildMigrationPages(batch);
        spinUntil([&] { return camera.state->running; });
        camera.show(deskWith(pages.first().uri));
        // Waits for both conditions, since the page can be busy before the dialog exists. The
        // limit is 3 s here instead of 5.
        spinUntil(
            [&] {
                return scene.screen->isScanBusy() &&
                       scene.stack.findChild<QWidget*>(QStringLiteral("messageDialog"));
            },
            3000);
        settleEvents(300);
        save(&scene.stack, QStringLiteral("scan-busy"));
    }
}

} // namespace quillo
