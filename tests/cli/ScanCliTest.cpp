/*
 * Drives the scan command of quillo-cli end to end and checks its exit status, its output and the
 * store it leaves. Before each test the fixture draws QR codes into three pictures in a temporary
 * folder. A test passes some of them to run(), which starts the program as a child process on a
 * store in that same folder and collects its output. What was imported is read back through the
 * program as well, with storedNames().
 */
#include "app/transfer/QrCodeRenderer.h"
#include "app/vault/StoreLock.h"
#include "tests/support/MigrationUriBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillo;
using namespace quillo::test;
using Json = nlohmann::ordered_json;

namespace {

struct Result
{
    int status = -1;
    QString out;
    QString err;
};

// quillo-cli scan over pictures of a three-code migration batch and a standard code, given out of order.
class ScanCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The second entry, counter, differs by its trailing false and is the one the tests expect
        // to be reported as unsupported, so this code yields one account, alice.
        const QString code0 = MigrationUriBuilder::uri(
            {{QByteArray(10, 'a'), QStringLiteral("alice"), QStringLiteral("Mail")},
             {QByteArray(10, 'h'), QStringLiteral("counter"), QStringLiteral("Bank"), false}},
            77, 0, 3);
        const QString code1 = MigrationUriBuilder::uri(
            {{QByteArray(10, 'b'), QStringLiteral("bob"), QStringLiteral("Chat")}}, 77, 1, 3);
        const QString code2 = MigrationUriBuilder::uri(
            {{QByteArray(10, 'c'), QStringLiteral("carol"), QStringLiteral("Shop")}}, 77, 2, 3);
        picture2 = writePicture(QStringLiteral("2.png"), {code2});
        // The plain link is drawn left of the migration code and must come first in this picture's
        // report, as kind other.
        picture0 = writePicture(QStringLiteral("0.png"), {QStringLiteral("https://example.com/help"), code0});
        picture1 = writePicture(
            QStringLiteral("1.png"),
            {code1, QStringLiteral("otpauth://totp/Forge:dave?secret=MFRGGZDFMZTWQ2LK&issuer=Forge")});
    }

    QString storePath() const { return dir.filePath(QStringLiteral("store/vault.json")); }

    // Draws the payloads side by side, 460 pixels apart. Two payloads give a canvas 960 wide with
    // codes starting at x = 40 and x = 500; an empty list gives a blank 40 by 500 picture, used
    // for the case without a code.
    QString writePicture(const QString& name, const QStringList& payloads) const
    {
        QImage canvas(int(payloads.size()) * 460 + 40, 500, QImage::Format_RGB32);
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        for (int i = 0; i < payloads.size(); ++i)
            painter.drawImage(40 + i * 460, 40, renderQrCode(payloads[i], 420, 20));
        painter.end();
        const QString path = dir.filePath(name);
        EXPECT_TRUE(canvas.save(path));
        return path;
    }

    Result run(const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("xdg")));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUILLO_CLI_PATH),
                      QStringList{QStringLiteral("--store"), storePath()} + arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        Result result;
        // A crash gives -1, which no exit code expected here equals, so it cannot pass for an
        // ordinary failure with status 1.
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        result.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
        return result;
    }

    // Lists the accounts through the program itself, in the order it prints them. Output that is
    // not JSON makes the parse throw, which fails the test.
    QStringList storedNames() const
    {
        const Result list = run({QStringLiteral("list"), QStringLiteral("--json")});
        QStringList names;
        for (const Json& account : Json::parse(list.out.toStdString()))
            names.append(QString::fromStdString(account.at("name").get<std::string>()));
        return names;
    }

    QTemporaryDir dir;
    QString picture0;
    QString picture1;
    QString picture2;
};

// The four accounts are alice, bob, carol and dave; the one unsupported entry is counter.
const QString fullResult =
    QStringLiteral("已导入 4 个账户，跳过 0 个重复账户，另有 1 个不支持的非 TOTP 条目。");

TEST_F(ScanCliTest, DryRunListsEveryCodePerPictureWithoutSecretsAndWritesNothing)
{
    const Result dry = run({QStringLiteral("scan"), QStringLiteral("--dry-run"), QStringLiteral("--json"),
                            picture2, picture0, picture1});
    ASSERT_EQ(dry.status, 0) << dry.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(storePath()));
    EXPECT_FALSE(dry.out.contains(QStringLiteral("secret")));
    EXPECT_FALSE(dry.out.contains(QStringLiteral("data=")));
    const Json out = Json::parse(dry.out.toStdString());
    // The file names are filled in below, as the temporary paths are known only at run time. The
    // pictures keep the order of the arguments, 2, 0, 1, not the order of the batch.
    const Json expected = Json::parse(R"({"images": [
        {"file": "F2", "codes": [{"kind": "migration", "batch_id": 77, "batch_index": 2, "batch_size": 3, "accounts": 1, "unsupported": 0}]},
        {"file": "F0", "codes": [{"kind": "other"},
                                 {"kind": "migration", "batch_id": 77, "batch_index": 0, "batch_size": 3, "accounts": 1, "unsupported": 1}]},
        {"file": "F1", "codes": [{"kind": "migration", "batch_id": 77, "batch_index": 1, "batch_size": 3, "accounts": 1, "unsupported": 0},
                                 {"kind": "otpauth", "issuer": "Forge", "name": "dave"}]}]})");
    ASSERT_EQ(out.at("images").size(), 3u);
    Json images = expected.at("images");
    images[0]["file"] = picture2.toStdString();
    images[1]["file"] = picture0.toStdString();
    images[2]["file"] = picture1.toStdString();
    // Both sides are ordered_json, whose objects compare as sequences, so the order of the keys
    // counts too.
    EXPECT_EQ(out.at("images"), images);
    EXPECT_EQ(QString::fromStdString(out.at("result").get<std::string>()), fullResult);
}

TEST_F(ScanCliTest, PicturesOutOfOrderCompleteTheBatch)
{
    const Result scan = run({QStringLiteral("scan"), picture2, picture0, picture1});
    ASSERT_EQ(scan.status, 0) << scan.err.toStdString();
    EXPECT_EQ(scan.out, fullResult);
    // The standard code first, then the batch in the order of its codes 0, 1, 2.
    EXPECT_EQ(storedNames(), (QStringList{QStringLiteral("dave"), QStringLiteral("alice"),
                                          QStringLiteral("bob"), QStringLiteral("carol")}));

    // A second scan in another order finds all four accounts stored already; counter is never
    // stored, so it is counted as unsupported again, not as a duplicate.
    const Result again = run({QStringLiteral("scan"), picture1, picture0, picture2});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out,
              QStringLiteral("已导入 0 个账户，跳过 4 个重复账户，另有 1 个不支持的非 TOTP 条目。"));
}

TEST_F(ScanCliTest, IncompleteBatchOrNoCodeImportsNothing)
{
    // Picture 2 is given twice but counts once, so the progress is 2 of 3. Picture 1 also holds
    // dave, a complete standard code, and yet no store is written: the unfinished batch holds back
    // the whole scan.
    const Result partial = run({QStringLiteral("scan"), picture2, picture1, picture2});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err, QStringLiteral("已扫描 2 / 3 张 Google 迁移二维码，请继续。"));
    EXPECT_FALSE(QFileInfo::exists(storePath()));

    const Result none = run({QStringLiteral("scan"), writePicture(QStringLiteral("blank.png"), {})});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, QStringLiteral("没有在所选图片中识别到二维码。"));
}

TEST_F(ScanCliTest, WritingWaitsForTheStoreLock)
{
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    StoreLock lock(storePath());
    ASSERT_TRUE(lock.tryLock());
    const Result refused = run({QStringLiteral("scan"), picture0, picture1, picture2});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("保险库正被另一个进程使用")))
        << refused.err.toStdString();
    // A dry run only reads.
    EXPECT_EQ(run({QStringLiteral("scan"), QStringLiteral("--dry-run"), picture0, picture1, picture2}).status,
              0);
    lock.unlock();
    EXPECT_EQ(run({QStringLiteral("scan"), picture0, picture1, picture2}).status, 0);
    EXPECT_EQ(storedNames().size(), 4);
}

} // namespace
