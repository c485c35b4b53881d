/*
 * Drives the home screen's import flows from picked file to stored accounts, with scripted file
 * dialog answers and real files in a temporary directory. A test queues an answer in fileDialogs,
 * starts a flow through home, then either answers the popup it expects or checks that none
 * appears. The flow stays busy while its popup is open, so expectPopup has to come before
 * waitForFlowEnd. After that the test looks at the vault through stored(), at the list model and,
 * for multi-code migrations, at the batch state the home screen keeps between flows.
 */
#include "app/screens/AccountListModel.h"
#include "app/screens/AddCodeChooser.h"
#include "app/transfer/ExportFormats.h"
#include "app/transfer/MigrationPayload.h"
#include "app/transfer/QrCodeRenderer.h"
#include "app/vault/Base32.h"
#include "host/QrImageChannel.h"
#include "tests/screens/ScreenTestSupport.h"
#include "tests/support/MigrationUriBuilder.h"

#include <QImage>
#include <QPainter>

using namespace Qt::Literals::StringLiterals;

namespace quillo::test {
namespace {

class ImportFlowTest : public HomeFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the messenger used below belongs to it.
        HomeFixture::SetUp();
        ASSERT_TRUE(files.isValid());
        // Image imports get their answer through this channel; the text expected for a file that
        // is no image is a PlatformException carrying its error.
        registerQrImageImportChannel(messenger);
    }

    // Returns the full path. The QFile is closed when the function returns, which flushes the
    // bytes before a flow opens the file.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // A PNG holding one QR code per payload, side by side, as a screenshot of several codes would.
    QString writeQrImage(const QString& name, const QStringList& payloads)
    {
        constexpr int size = 560;
        // Each code takes 600 pixels of width (560 plus a gap of 40), after a left margin of 40:
        // two payloads give 1240 x 640, with codes at x = 40 and x = 640. An empty list counts as
        // one slot, so it still yields a valid white image of 640 x 640 instead of a narrow strip.
        QImage canvas(std::max<qsizetype>(1, payloads.size()) * (size + 40) + 40, size + 80,
                      QImage::Format_RGB32);
        // A new QImage holds uninitialised pixels; the white fill also provides the light border
        // that separates the codes.
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        for (int i = 0; i < payloads.size(); ++i)
            painter.drawImage(QPoint(40 + i * (size + 40), 40), renderQrCode(payloads.at(i), size, 20));
        // Painting has to be finished before the image is saved.
        painter.end();
        const QString path = files.filePath(name);
        EXPECT_TRUE(canvas.save(path, "PNG"));
        return path;
    }

    // Answers the popup the flow shows and checks its texts.
    void expectPopup(const QString& title, const QString& message)
    {
        MessageDialog* dialog = waitForDialog(stack.get());
        // A fatal assertion leaves just this helper, not the calling test, so the caller's later
        // steps still run after a failure here.
        ASSERT_NE(dialog, nullptr) << "no popup; expected " << title.toStdString();
        EXPECT_EQ(dialog->title(), title);
        EXPECT_EQ(dialog->message(), message);
        // The add button stays disabled until the popup is closed.
        EXPECT_TRUE(home->isImportBusy());
        EXPECT_FALSE(home->addButton()->isEnabled());
        // Closing the popup lets the flow go on to its end; that happens later, so callers follow
        // up with waitForFlowEnd.
        ASSERT_TRUE(clickDialogButton(dialog, QStringLiteral("确定")));
    }

    void waitForFlowEnd()
    {
        ASSERT_TRUE(waitUntil([&] { return !home->isImportBusy(); }, 15'000));
        EXPECT_TRUE(home->addButton()->isEnabled());
    }

    // A popup would keep the flow busy and make the wait fail. The extra spin after the end
    // catches one that opens late.
    void expectNoPopup()
    {
        waitForFlowEnd();
        spinFor(30);
        EXPECT_EQ(openDialog(stack.get()), nullptr);
    }

    // Goes through the real button and chooser, unlike the tests that call the run methods
    // directly. The dialog answer must be queued beforehand, because the picker is asked before
    // this helper returns.
    void chooseFromAddButton(DesktopAddCodeChoice choice)
    {
        QTest::mouseClick(home->addButton(), Qt::LeftButton);
        AddCodeChooser* chooser = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // Child choosers that are not visible are passed over, so the click goes to one that
            // is on screen.
            for (AddCodeChooser* c : stack->findChildren<AddCodeChooser*>())
                if (c->isVisible()) chooser = c;
            return chooser != nullptr;
        }));
        // Taken before the click, so that requests from earlier flows are not mistaken for this
        // one.
        const qsizetype picksBefore = fileDialogs.asked.size();
        QTest::mouseClick(chooser->optionButton(choice), Qt::LeftButton);
        // The flow starts once the chooser's answer is delivered; it asks for a file first.
        ASSERT_TRUE(waitUntil([&] { return fileDialogs.asked.size() > picksBefore; }));
    }

    // Issuer, name and secret all carry the index, so no two accounts are duplicates. The letter
    // repeats after 26 accounts, but the number behind it keeps secrets apart: index 0 encodes ten
    // 'a' and "0", index 26 ten 'a' and "26".
    static QList<Account> numberedAccounts(int count)
    {
        QList<Account> accounts;
        for (int i = 0; i < count; ++i) {
            Account account =
                makeAccount(u"Issuer %1"_s.arg(i), u"user%1@example.com"_s.arg(i),
                            base32Encode(QByteArray(10, char('a' + i % 26)) + QByteArray::number(i)));
            accounts.append(account);
        }
        return accounts;
    }

    // Keeps the vault's order, so comparing the result also checks where imported accounts were
    // placed.
    QStringList storedNames()
    {
        QStringList names;
        for (const Account& account : stored())
            names.append(account.name);
        return names;
    }

    // googletest builds a new fixture for each test, so file names can be reused across tests; the
    // directory is removed with the fixture.
    QTemporaryDir files;
};

TEST_F(ImportFlowTest, BackupAlreadyInTheVaultImportsNothing)
{
    seed({makeAccount(u"Google"_s, u"alice"_s), makeAccount(u"GitHub"_s, u"octocat"_s)});
    showHome();
    // The backup is made from what the vault already holds, so both entries must come out as
    // duplicates.
    fileDialogs.answerWithPath(
        writeFile(u"backup.json"_s, nativeBackupContent(stored(), 1'700'000'000'000'000)));
    const int syncBefore = syncRequests;
    chooseFromAddButton(DesktopAddCodeChoice::file);
    expectPopup(u"导入完成"_s, u"已从 Quillo JSON 导入 0 个账户，跳过 2 个重复账户。"_s);
    waitForFlowEnd();
    EXPECT_EQ(fileDialogs.asked, QList<FileKind>{FileKind::Any});
    EXPECT_EQ(stored().size(), 2);
    // A sync is requested even though no account was added.
    EXPECT_GT(syncRequests, syncBefore);
}

TEST_F(ImportFlowTest, FileOfNewAccountsAddsThemAtTheEnd)
{
    seed({makeAccount(u"Existing"_s, u"first"_s)});
    showHome();
    // Mixes a comment line, a blank line and both CRLF and LF endings. The comment and the blank
    // line must not show up in the counts, which are 2 imported and 0 skipped.
    const QByteArray lines =
        "# exported\r\n\r\notpauth://totp/Acme:ann?secret=JBFHX9CSUMMI2IFV&issuer=Acme\r\n"
        "otpauth://totp/Beta:ben?secret=GEZDGNBVGY3TQOJQ&issuer=Beta&digits=8\n";
    fileDialogs.answerWithPath(writeFile(u"codes.txt"_s, lines));
    home->runFileImport();
    expectPopup(u"导入完成"_s, u"已从 otpauth 文本 导入 2 个账户，跳过 0 个重复账户。"_s);
    waitForFlowEnd();
    EXPECT_EQ(storedNames(), (QStringList{u"first"_s, u"ann"_s, u"ben"_s}));
    EXPECT_EQ(home->listModel()->rowCount(), 3);
    EXPECT_EQ(home->listModel()->accountAt(2).name, u"ben"_s);
}

TEST_F(ImportFlowTest, CancelledPickerEndsQuietly)
{
    showHome();
    fileDialogs.answerCancelled();
    home->runFileImport();
    expectNoPopup();
    // The second flow may start here because expectNoPopup has waited for the first to end.
    fileDialogs.answerCancelled();
    home->runQrImageImport();
    expectNoPopup();
    EXPECT_EQ(fileDialogs.asked, (QList<FileKind>{FileKind::Any, FileKind::Image}));
}

struct BadFile
{
    QByteArray content;
    const char* message;
};

// googletest finds this by argument-dependent lookup and shows the expected message as the
// parameter, instead of a dump of the struct's bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.message; }

class FileImportFailureTest : public ImportFlowTest, public ::testing::WithParamInterface<BadFile>
{
};

TEST_P(FileImportFailureTest, ShowsTheFailureText)
{
    showHome();
    fileDialogs.answerWithPath(writeFile(u"bad.txt"_s, GetParam().content));
    home->runFileImport();
    expectPopup(u"导入失败"_s, QString::fromUtf8(GetParam().message));
    waitForFlowEnd();
    EXPECT_TRUE(stored().isEmpty());
}

// In order: only whitespace, which counts as empty; text of no known format; valid JSON of an
// unknown structure; and an otpauth line ending in 0xFF 0xFE, bytes that cannot occur in UTF-8,
// where the encoding error must win over the familiar prefix.
INSTANTIATE_TEST_SUITE_P(
    Files, FileImportFailureTest,
    ::testing::Values(BadFile{" \n\t ", "所选文件为空。"},
                      BadFile{"hello\nworld",
                              "仅支持Quillo JSON、Aegis JSON、Google 迁移文本和 otpauth:// 文本。"},
                      BadFile{"{\"something\": 1}", "不支持该 JSON 结构。"},
                      BadFile{"otpauth://totp/A:b?secret=JBSWY3DP\xff\xfe", "文件不是有效的 UTF-8 文本。"}));

TEST_F(ImportFlowTest, UnreadableFileIsReported)
{
    showHome();
    // No reason is set in failure, so the flow has to use its general text; the next test covers a
    // pick that brings its own.
    PickedFile unreadable;
    unreadable.path = files.filePath(u"gone.json"_s);
    unreadable.readable = false;
    fileDialogs.answers.append(unreadable);
    home->runFileImport();
    expectPopup(u"导入失败"_s, u"无法读取所选文件。"_s);
    waitForFlowEnd();
}

// The file dialog's reason (a pipe, a device, a file over the limit) reaches the user, for a file and for
// an image alike; the image is not handed to the reader.
TEST_F(ImportFlowTest, AFileRefusedWhenPickedIsReportedWithItsReason)
{
    showHome();
    PickedFile pipe;
    pipe.path = files.filePath(u"pipe"_s);
    pipe.readable = false;
    pipe.failure = u"%1 不是普通文件，无法导入。"_s.arg(pipe.path);
    fileDialogs.answers.append(pipe);
    home->runFileImport();
    expectPopup(u"导入失败"_s, pipe.failure);
    waitForFlowEnd();

    fileDialogs.answers.append(pipe);
    home->runQrImageImport();
    expectPopup(u"导入失败"_s, pipe.failure);
    waitForFlowEnd();
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(ImportFlowTest, AFailingPickerIsReportedAndLeavesTheAddButtonUsable)
{
    showHome();
    // Here the picker itself fails rather than returning an unreadable file. The busy state must
    // still be cleared, or the second flow below could not start.
    fileDialogs.pickFailure = u"文件对话框无法打开。"_s;
    home->runFileImport();
    expectPopup(u"导入失败"_s, u"文件对话框无法打开。"_s);
    waitForFlowEnd();

    // The next flow runs as usual.
    const QString uri = u"otpauth://totp/Acme:ann@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Acme"_s;
    fileDialogs.answerWithPath(writeFile(u"codes.txt"_s, uri.toUtf8()));
    home->runFileImport();
    expectPopup(u"导入完成"_s, u"已从 otpauth 文本 导入 1 个账户，跳过 0 个重复账户。"_s);
    waitForFlowEnd();
    EXPECT_EQ(stored().size(), 1);
}

// A successful image import stays silent, whereas a file import reports its counts in a popup. The
// link in the same picture must neither be imported nor cause a failure.
TEST_F(ImportFlowTest, ImageWithAWebLinkFirstImportsTheOtpauthCode)
{
    showHome();
    const QString uri = u"otpauth://totp/Acme:ann@example.com?secret=JBFHX9CSUMMI2IFV&issuer=Acme"_s;
    fileDialogs.answerWithPath(writeQrImage(u"two.png"_s, {u"https://example.com/welcome"_s, uri}));
    const int syncBefore = syncRequests;
    chooseFromAddButton(DesktopAddCodeChoice::qrImage);
    expectNoPopup();
    // Fatal, because first() must not be called on an empty list.
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored().first().issuer, u"Acme"_s);
    EXPECT_EQ(stored().first().name, u"ann@example.com"_s);
    EXPECT_EQ(home->listModel()->rowCount(), 1);
    EXPECT_GT(syncRequests, syncBefore);
    EXPECT_EQ(fileDialogs.asked, QList<FileKind>{FileKind::Image});

    // The same code again is skipped, still without a popup.
    fileDialogs.answerWithPath(writeQrImage(u"again.png"_s, {uri}));
    home->runQrImageImport();
    expectNoPopup();
    EXPECT_EQ(stored().size(), 1);
}

struct BadImage
{
    // Selects which file or picker answer the test body prepares.
    enum Kind { Blank, WebLinkOnly, NoPath, NotAnImage } kind;
    const char* message;
};

void PrintTo(const BadImage& c, std::ostream* os) { *os << c.message; }

class QrImageFailureTest : public ImportFlowTest, public ::testing::WithParamInterface<BadImage>
{
};

TEST_P(QrImageFailureTest, ShowsTheFailureText)
{
    showHome();
    switch (GetParam().kind) {
    case BadImage::Blank:
        fileDialogs.answerWithPath(writeQrImage(u"blank.png"_s, {}));
        break;
    case BadImage::WebLinkOnly:
        // Neither the web link nor the upper-case OTPAUTH text is accepted. Codes were found,
        // though, so the message differs from the one for a blank image.
        fileDialogs.answerWithPath(
            writeQrImage(u"link.png"_s, {u"https://example.com"_s, u"OTPAUTH://TOTP/x"_s}));
        break;
    // The pick has content but no path. The image flow does not fall back to the content and
    // reports the file as unreadable.
    case BadImage::NoPath: {
        PickedFile remote;
        remote.content = "not local";
        fileDialogs.answers.append(remote);
        break;
    }
    case BadImage::NotAnImage:
        // The name ends in .png but the bytes are plain text, so the failure comes from opening
        // the image, not from looking for codes.
        fileDialogs.answerWithPath(writeFile(u"notes.png"_s, "just text"));
        break;
    }
    home->runQrImageImport();
    expectPopup(u"导入失败"_s, QString::fromUtf8(GetParam().message));
    waitForFlowEnd();
    EXPECT_TRUE(stored().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, QrImageFailureTest,
    ::testing::Values(BadImage{BadImage::Blank, "没有在所选图片中识别到二维码。"},
                      BadImage{BadImage::WebLinkOnly, "所选图片里的二维码不是支持的验证码格式。"},
                      BadImage{BadImage::NoPath, "无法读取所选文件。"},
                      BadImage{BadImage::NotAnImage,
                               "PlatformException(qr-import-failed, Unable to open the selected image.)"}));

TEST_F(ImportFlowTest, MigrationBatchPickedInTheOrderTwoZeroOne)
{
    showHome();
    // 25 accounts fill three codes; the tests below use 15 for two codes and 3 for a single one.
    const QList<Account> accounts = numberedAccounts(25);
    ManualClock exportClock(1'650'000'000'000'000);
    const QList<MigrationPage> pages = buildMigrationPages(accounts, exportClock.clock());
    ASSERT_EQ(pages.size(), 3);

    fileDialogs.answerWithPath(writeQrImage(u"page2.png"_s, {pages.at(2).uri}));
    home->runQrImageImport();
    expectPopup(u"扫码导入"_s, u"已扫描 1 / 3 张 Google 迁移二维码，请继续。"_s);
    waitForFlowEnd();
    // Nothing reaches the vault until the last code of the batch is in.
    EXPECT_TRUE(stored().isEmpty());

    fileDialogs.answerWithPath(writeQrImage(u"page0.png"_s, {pages.at(0).uri}));
    home->runQrImageImport();
    expectPopup(u"扫码导入"_s, u"已扫描 2 / 3 张 Google 迁移二维码，请继续。"_s);
    waitForFlowEnd();
    EXPECT_TRUE(stored().isEmpty());

    // The last code completes a clean batch: no popup, the accounts in the order of codes 0, 1, 2.
    fileDialogs.answerWithPath(writeQrImage(u"page1.png"_s, {pages.at(1).uri}));
    home->runQrImageImport();
    expectNoPopup();
    QStringList expected;
    for (const Account& account : accounts)
        expected.append(account.name);
    EXPECT_EQ(storedNames(), expected);
    EXPECT_EQ(home->listModel()->rowCount(), 25);
    // Completing the batch also clears its state, so a different batch can be started afterwards.
    EXPECT_FALSE(home->migrationBatches().batchId().has_value());
    EXPECT_EQ(home->migrationBatches().recordedCount(), 0);
}

TEST_F(ImportFlowTest, CodeOfAnotherBatchIsRefusedAndTheGatheredCodesRemain)
{
    showHome();
    const QList<Account> accounts = numberedAccounts(15);
    // Both batches hold the same accounts and differ only in the clock value, which is enough for
    // them to count as separate batches. The temporary clock lives until the end of the full
    // statement, so it outlasts the call.
    const QList<MigrationPage> first =
        buildMigrationPages(accounts, ManualClock(1'650'000'000'000'000).clock());
    const QList<MigrationPage> other =
        buildMigrationPages(accounts, ManualClock(1'660'000'000'000'000).clock());
    ASSERT_EQ(first.size(), 2);
    ASSERT_EQ(other.size(), 2);

    fileDialogs.answerWithPath(writeQrImage(u"first0.png"_s, {first.at(0).uri}));
    home->runQrImageImport();
    expectPopup(u"扫码导入"_s, u"已扫描 1 / 2 张 Google 迁移二维码，请继续。"_s);
    waitForFlowEnd();

    fileDialogs.answerWithPath(writeQrImage(u"other1.png"_s, {other.at(1).uri}));
    home->runQrImageImport();
    expectPopup(u"导入失败"_s, u"请先完成当前这一组 Google 迁移二维码的扫描。"_s);
    waitForFlowEnd();
    // The refused code is not recorded, and the one gathered before it is kept.
    EXPECT_EQ(home->migrationBatches().recordedCount(), 1);
    EXPECT_TRUE(stored().isEmpty());

    // The batch that was started still completes.
    fileDialogs.answerWithPath(writeQrImage(u"first1.png"_s, {first.at(1).uri}));
    home->runQrImageImport();
    expectNoPopup();
    EXPECT_EQ(stored().size(), 15);
}

TEST_F(ImportFlowTest, CompletedBatchWithSkippedAccountsReportsThem)
{
    const QList<Account> accounts = numberedAccounts(3);
    const QList<MigrationPage> pages =
        buildMigrationPages(accounts, ManualClock(1'650'000'000'000'000).clock());
    ASSERT_EQ(pages.size(), 1);
    showHome();
    fileDialogs.answerWithPath(writeQrImage(u"single.png"_s, {pages.at(0).uri}));
    home->runQrImageImport();
    expectNoPopup();
    ASSERT_EQ(stored().size(), 3);
    // The same single-code batch again: everything is skipped, which is worth telling.
    fileDialogs.answerWithPath(writeQrImage(u"single-again.png"_s, {pages.at(0).uri}));
    home->runQrImageImport();
    expectPopup(u"导入完成"_s, u"已导入 0 个账户，跳过 3 个重复账户。"_s);
    waitForFlowEnd();
    EXPECT_EQ(stored().size(), 3);
}

// Picking the same code again does not count its unsupported entries twice in the completed-batch text.
TEST_F(ImportFlowTest, SameCodePickedTwiceCountsItsUnsupportedEntriesOnce)
{
    showHome();
    // Both codes carry 41 and a total of 2, with positions 0 and 1, so they form one batch. The
    // entry whose last field is false is the one reported as a non-TOTP entry.
    const QString first = MigrationUriBuilder::uri(
        {{QByteArray(10, 'a'), u"alice"_s, u"Mail"_s}, {QByteArray(10, 'b'), u"counter"_s, u"Bank"_s, false}},
        41, 0, 2);
    const QString second = MigrationUriBuilder::uri({{QByteArray(10, 'c'), u"carol"_s, u"Chat"_s}}, 41, 1, 2);
    // The two files have different names but the same payload, so progress must stay at 1 / 2
    // after the second pick.
    for (const QString& name : {u"first.png"_s, u"first-again.png"_s}) {
        fileDialogs.answerWithPath(writeQrImage(name, {first}));
        home->runQrImageImport();
        expectPopup(u"扫码导入"_s, u"已扫描 1 / 2 张 Google 迁移二维码，请继续。"_s);
        waitForFlowEnd();
    }
    fileDialogs.answerWithPath(writeQrImage(u"second.png"_s, {second}));
    home->runQrImageImport();
    // Alice and Carol make 2 imported; the unsupported entry was read twice but must be reported
    // as 1, not 2.
    expectPopup(u"导入完成"_s, u"已导入 2 个账户，跳过 0 个重复账户，另有 1 个不支持的非 TOTP 条目。"_s);
    waitForFlowEnd();
    EXPECT_EQ(storedNames(), (QStringList{u"alice"_s, u"carol"_s}));
}

TEST_F(ImportFlowTest, AddButtonCannotStartASecondFlowWhileOneRuns)
{
    showHome();
    fileDialogs.answerWithPath(writeFile(u"empty.txt"_s, ""));
    home->runFileImport();
    // Waits for the popup without closing it, which holds the first flow in its busy state for the
    // checks below.
    ASSERT_NE(waitForDialog(stack.get()), nullptr);
    EXPECT_FALSE(home->addButton()->isEnabled());
    home->runAddAccount(); // refused while busy: no chooser appears
    // Gives a wrongly started chooser time to appear. The search that follows ignores visibility,
    // so even a hidden one would fail the test.
    spinFor(20);
    EXPECT_TRUE(stack->findChildren<AddCodeChooser*>().isEmpty());
    expectPopup(u"导入失败"_s, u"所选文件为空。"_s);
    waitForFlowEnd();
}

} // namespace
} // namespace quillo::test
