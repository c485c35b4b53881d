/*
 * Feeds drawn camera frames to the scan page and checks what it imports, which popups it shows and
 * when it closes. SetUp opens the page over a plain root widget and waits for the camera to run;
 * show() then passes in one frame and returns after its report. The optional `result` stays empty
 * while the page is open and afterwards tells whether something was imported. Multi-code batches
 * keep their state in the page between frames, so the order of the show() calls matters.
 */
#include "app/screens/ScanScreen.h"

#include "app/transfer/MigrationPayload.h"
#include "app/transfer/QrCodeRenderer.h"
#include "plugins/CameraScanView.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/FakeCameraScanner.h"
#include "tests/support/MigrationUriBuilder.h"

#include <QLabel>
#include <QPainter>
#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;

namespace quillo::test {
namespace {

// A camera frame showing the codes side by side.
QImage frameOf(const QStringList& payloads)
{
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(QColor(110, 104, 98));
    QPainter painter(&frame);
    // The codes start at x = 40, 460 and 880; a fourth would start at 1300, outside the 1280 pixel
    // frame, so a frame takes three at most.
    for (int i = 0; i < payloads.size(); ++i)
        painter.drawImage(40 + i * 420, 160, renderQrCode(payloads[i], 400, 20));
    return frame;
}

// SetUp drops the returned task: a QCoro coroutine runs at once up to its first suspension and is
// resumed later from the event loop. The pointers therefore have to stay valid until the page has
// closed.
QCoro::Task<> openInto(QWidget* from, VaultRepository* repository, CameraScanner* scanner, Clock clock,
                       std::optional<bool>* result)
{
    *result = co_await openScanScreen(from, *repository, *scanner, std::move(clock));
}

// The scan page opened over a root page through the opener's seam, fed with frames by a test camera.
class ScanScreenTest : public HomeFixture
{
protected:
    void SetUp() override
    {
        // The base class creates the store and the repository that are handed to the page below.
        // showHome() is not used here, so `home` stays null in these tests.
        HomeFixture::SetUp();
        stack = std::make_unique<NavigationStack>();
        auto* root = new QWidget;
        stack->setRoot(root);
        stack->resize(900, 640);
        stack->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(stack.get()));
        openInto(root, repository.get(), &camera, clock.clock(), &result);
        // Frames need a running camera, so no test body starts before the page has begun scanning.
        ASSERT_TRUE(waitUntil([&] { return screen() != nullptr && camera.state->running; }));
    }

    // Null once the scan page has left the stack, so tests stop using it after the page has
    // closed.
    ScanScreen* screen() const { return qobject_cast<ScanScreen*>(stack->top()); }

    // Shows a frame and waits until the page has had its report.
    void show(const QStringList& payloads)
    {
        // wait() counts signals that arrive while it is waiting, so the report has to come from
        // the event loop after camera.show() has returned.
        QSignalSpy reports(camera.view.data(), &CameraScanView::barcodesDetected);
        ASSERT_TRUE(camera.show(frameOf(payloads)));
        ASSERT_TRUE(reports.wait(10'000));
        spinFor(20); // the page's own steps (store writes) after the report
    }

    bool closedWithImport()
    {
        // The order matters: `result` may be read after it has a value. False means either that
        // the page did not close in time or that it closed without an import.
        return waitUntil([&] { return result.has_value(); }, 10'000) && *result;
    }

    QStringList storedNames()
    {
        QStringList names;
        for (const Account& account : stored())
            names.append(account.name);
        return names;
    }

    // TearDown drops the stack, and the page with it, before the fixture's members go, so the page
    // does not outlive the camera it uses.
    FakeCameraScanner camera;
    std::optional<bool> result;
};

TEST_F(ScanScreenTest, WebLinkDoesNothingThenAStandardCodeImportsAndCloses)
{
    EXPECT_EQ(screen()->title(), u"扫码导入"_s);
    // A code that is neither an account nor a migration code is passed over in silence: no popup,
    // and the status text stays at its initial wording.
    show({u"https://example.com/menu"_s});
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(openDialog(stack.get()), nullptr);
    EXPECT_EQ(screen()->statusText(), u"扫描标准 TOTP 二维码，或 Google 验证器迁移二维码。"_s);

    show({u"otpauth://totp/Forge:dave?secret=MFRGGZDFMZTWQ2LK&issuer=Forge"_s});
    ASSERT_TRUE(closedWithImport());
    EXPECT_EQ(storedNames(), QStringList{u"dave"_s});
    EXPECT_FALSE(camera.state->running); // the camera is released with the page
    EXPECT_EQ(openDialog(stack.get()), nullptr);
}

TEST_F(ScanScreenTest, FrameWithAnUnsupportedCodeAndAStandardCodeImportsTheStandardOne)
{
    // The unsupported code stands first, so the test would fail if the page gave up at the first
    // code it cannot use.
    show({u"WIFI:S:guest;T:WPA;P:letmein;;"_s, u"otpauth://totp/Mail:erin?secret=MFRGGZDFMZTWQ2LK"_s});
    ASSERT_TRUE(closedWithImport());
    EXPECT_EQ(storedNames(), QStringList{u"erin"_s});
}

TEST_F(ScanScreenTest, OneCodeExportImportsAtOnce)
{
    QList<Account> accounts{makeAccount(u"Mail"_s, u"alice"_s),
                            makeAccount(u"Chat"_s, u"bob"_s, u"MFRGGZDFMZTWQ2LK"_s)};
    // The clock counts microseconds, so this is 1'650'000'000 seconds, a different time from the
    // fixture's 1'700'000'000.
    const QList<MigrationPage> pages =
        buildMigrationPages(accounts, ManualClock(1'650'000'000'000'000).clock());
    ASSERT_EQ(pages.size(), 1);
    show({pages.first().uri});
    ASSERT_TRUE(closedWithImport());
    EXPECT_EQ(storedNames(), (QStringList{u"alice"_s, u"bob"_s}));
    EXPECT_EQ(openDialog(stack.get()), nullptr); // all new: no popup
}

TEST_F(ScanScreenTest, ThreeCodeBatchCountsEachCodeOnceWhileItStaysInView)
{
    // The last three numbers are the batch id, the index counted from zero and the batch size. The
    // entry marked `false` is a counter-based one, which the import cannot use.
    const QString code0 = MigrationUriBuilder::uri(
        {{QByteArray(10, 'a'), u"alice"_s, u"Mail"_s}, {QByteArray(10, 'h'), u"counter"_s, u"Bank"_s, false}},
        9, 0, 3);
    const QString code1 = MigrationUriBuilder::uri({{QByteArray(10, 'b'), u"bob"_s, u"Chat"_s}}, 9, 1, 3);
    const QString code2 = MigrationUriBuilder::uri({{QByteArray(10, 'c'), u"carol"_s, u"Shop"_s}}, 9, 2, 3);

    show({code0});
    EXPECT_EQ(screen()->statusText(), u"已扫描 1 / 3 张 Google 迁移二维码，请继续。"_s);
    EXPECT_EQ(screen()->findChild<QLabel*>(u"scanStatusText"_s)->text(), screen()->statusText());
    for (int frame = 0; frame < 3; ++frame)
        show({code0}); // held in view
    EXPECT_EQ(screen()->statusText(), u"已扫描 1 / 3 张 Google 迁移二维码，请继续。"_s);
    show({code1});
    EXPECT_EQ(screen()->statusText(), u"已扫描 2 / 3 张 Google 迁移二维码，请继续。"_s);
    // Codes of an unfinished batch are held in the page; nothing reaches the store before the last
    // one has been read.
    EXPECT_FALSE(screen()->isScanBusy());
    EXPECT_TRUE(stored().isEmpty());

    // This completes the batch: 2 + 1 + 1 = 4 entries, of which one is unsupported, leaving the 3
    // imports named in the popup.
    show({code2});
    MessageDialog* done = waitForDialog(stack.get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->title(), u"导入完成"_s);
    // The HOTP entry of code 0 counts once, however many frames showed it.
    EXPECT_EQ(done->message(), u"已导入 3 个账户，跳过 0 个重复账户，另有 1 个不支持的非 TOTP 条目。"_s);
    EXPECT_FALSE(result.has_value()); // the page waits for the popup
    ASSERT_TRUE(clickDialogButton(done, u"确定"_s));
    ASSERT_TRUE(closedWithImport());
    EXPECT_EQ(storedNames(), (QStringList{u"alice"_s, u"bob"_s, u"carol"_s}));
}

TEST_F(ScanScreenTest, DuplicateInACompletedBatchShowsImportDoneFirst)
{
    // makeAccount gives this alice and the exported one separate ids, so the duplicate is not
    // recognised by id.
    seed({makeAccount(u"Mail"_s, u"alice"_s)});
    QList<Account> accounts{makeAccount(u"Mail"_s, u"alice"_s),
                            makeAccount(u"Chat"_s, u"bob"_s, u"MFRGGZDFMZTWQ2LK"_s)};
    const QList<MigrationPage> pages =
        buildMigrationPages(accounts, ManualClock(1'650'000'000'000'000).clock());
    show({pages.first().uri});
    MessageDialog* done = waitForDialog(stack.get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->title(), u"导入完成"_s);
    EXPECT_EQ(done->message(), u"已导入 1 个账户，跳过 1 个重复账户。"_s);
    ASSERT_TRUE(clickDialogButton(done, u"确定"_s));
    ASSERT_TRUE(closedWithImport());
    EXPECT_EQ(storedNames(), (QStringList{u"alice"_s, u"bob"_s}));
}

TEST_F(ScanScreenTest, CodeOfAnotherBatchFailsAndScanningGoesOn)
{
    show({MigrationUriBuilder::uri({{QByteArray(10, 'a'), u"alice"_s, u"Mail"_s}}, 9, 0, 2)});
    // Batch 10 arrives while batch 9 still waits for its second code. It is refused, and the
    // recorded count of 1 below shows that batch 9 keeps its progress.
    show({MigrationUriBuilder::uri({{QByteArray(10, 'x'), u"xavier"_s, u"Other"_s}}, 10, 1, 2)});
    MessageDialog* failed = waitForDialog(stack.get());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->title(), u"导入失败"_s);
    EXPECT_EQ(failed->message(), u"请先完成当前这一组 Google 迁移二维码的扫描。"_s);
    EXPECT_FALSE(screen()->isScanBusy());
    EXPECT_TRUE(camera.state->running);
    ASSERT_TRUE(clickDialogButton(failed, u"确定"_s));
    EXPECT_TRUE(waitUntil([&] { return openDialog(stack.get()) == nullptr; }));
    EXPECT_EQ(screen()->migrationBatches().recordedCount(), 1);
    EXPECT_FALSE(result.has_value());
}

TEST_F(ScanScreenTest, CameraSquareIsClampedAndLeavingReleasesTheCamera)
{
    const auto squareOf = [&](int side) {
        return waitUntil([&] { return screen()->cameraArea()->size() == QSize(side, side); });
    };
    // The window is 900 wide, which would leave 852 beside the margins, so 360 is the upper clamp.
    EXPECT_TRUE(squareOf(360)) << screen()->cameraArea()->width() << "x" << screen()->cameraArea()->height();
    stack->resize(330, 640); // 282 pixels left beside the margins
    EXPECT_TRUE(squareOf(282)) << screen()->cameraArea()->width() << "x" << screen()->cameraArea()->height();
    stack->resize(200, 640); // as narrow as the window goes: still a square, never below 220
    // The window may refuse to shrink to 200, so the expectation uses the real body width: 300
    // would give 252, while 260 would give 212 and be raised to 220.
    EXPECT_TRUE(squareOf(std::max(220, screen()->body()->width() - 48)))
        << screen()->cameraArea()->width() << "x" << screen()->cameraArea()->height();
    // Leaving without an import still completes the opener, with false and not with an empty
    // optional.
    stack->pop();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_FALSE(camera.state->running);
}

} // namespace
} // namespace quillo::test
