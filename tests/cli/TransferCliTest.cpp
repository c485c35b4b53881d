// quillo-cli import and export, run as a program on a temporary store.
#define ZX_USE_UTF8
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// One finished run of the program. rawOut keeps the bytes as they came, for the JSON parser and
// the byte-exact prefix check; out is the same data decoded as UTF-8.
struct Result
{
    // Stays -1 for a run that did not end normally, so a crash can never match the 0, 1 or 2 the
    // tests expect.
    int status = -1;
    QString out;
    QString err;
    QByteArray rawOut;
};

// GoogleTest builds a new object for each test, so each has its own folder, removed at its end.
// Store names therefore need to differ only within one test, and runs that share a name build on
// each other's accounts.
class TransferCli : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;

    // The name must be relative: QTemporaryDir gives an empty string for an absolute one. Nothing
    // is created on disk.
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Blocks until the program ends and collects its exit code and both streams. The store is a
    // name inside the temporary folder and is passed ahead of the command; an empty working
    // directory means the test's own is inherited.
    Result run(const QString& store, QStringList arguments, const QString& workingDirectory = QString()) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Keeps whatever is looked up under the user's data directory inside the temporary folder,
        // away from the real one of whoever runs the tests.
        environment.insert(u"XDG_DATA_HOME"_s, path(u"xdg"_s));
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
        process.start(QStringLiteral(QUILLO_CLI_PATH), QStringList{u"--store"_s, path(store)} + arguments);
        // False after 30 seconds or when the program could not be started. EXPECT only records
        // that, as ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(process.waitForFinished(30000));
        Result result;
        // exitCode() means nothing after a crash, hence the check of exitStatus() first.
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        // Reading empties the process buffer, so the text below is decoded from these bytes and
        // not from a second read.
        result.rawOut = process.readAllStandardOutput();
        result.out = QString::fromUtf8(result.rawOut);
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    static QString fixture(const char* name)
    {
        // The macro has to expand to a string literal, since it is joined to the slash at compile
        // time.
        return QStringLiteral(QUILLO_TRANSFER_FIXTURES "/") + QString::fromLatin1(name);
    }

    // Replaces a file of that name; its folder must exist already. The QFile closes, and so
    // flushes, on return, before the caller can hand the path to a run.
    QString writeFile(const QString& name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path(name);
    }

    // Skipping empty parts drops the piece after the last newline: "a\nb\n" counts as 2 lines, not
    // 3.
    QStringList lines(const Result& result) const { return result.out.split(u'\n', Qt::SkipEmptyParts); }
};

// Gives the payload of a QR picture, or a marker in angle brackets that equals no expected URI, so
// a failed comparison shows what went wrong.
QString decodeQr(const QString& file)
{
    const QImage image = QImage(file).convertToFormat(QImage::Format_Grayscale8);
    // A missing or unreadable file loads as a null image of size 0 x 0 and so ends here too.
    if (image.size() != QSize(280, 280)) return u"<size>"_s;
    // The view borrows the pixels, so image must outlive the read. The row stride is passed
    // because QImage may pad its rows.
    const ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                int(image.bytesPerLine()));
    const ZXing::Result result = ZXing::ReadBarcode(view);
    return result.isValid() ? QString::fromStdString(result.text()) : u"<unreadable>"_s;
}

// All three imports go into a.json, so the second finds the 2 accounts of the first and adds none.
TEST_F(TransferCli, ImportPrintsTheResultTextAndSkipsDuplicatesTheSecondTime)
{
    const Result first = run(u"a.json"_s, {u"import"_s, fixture("native_backup.json")});
    EXPECT_EQ(first.status, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, u"已从 Quillo JSON 导入 2 个账户，跳过 0 个重复账户。\n"_s);
    const Result second = run(u"a.json"_s, {u"import"_s, fixture("native_backup.json")});
    EXPECT_EQ(second.out, u"已从 Quillo JSON 导入 0 个账户，跳过 2 个重复账户。\n"_s);

    // The two Aegis accounts are new to a store that already holds the native ones; the entries of
    // other types are counted in a clause of their own.
    const Result aegis = run(u"a.json"_s, {u"import"_s, fixture("aegis_vault_plain.json")});
    EXPECT_EQ(aegis.out,
              u"已从 Aegis JSON 导入 2 个账户，跳过 0 个重复账户，另有 2 个不支持的非 TOTP 条目。\n"_s);
}

// Each failure uses the same store, which lets the export at the end show that none of them left
// an account behind.
TEST_F(TransferCli, ImportFailuresPrintTheMessageAndExit1)
{
    struct Case
    {
        QString file;
        QString message;
    };
    // In latin1.txt the byte E9 opens a three-byte UTF-8 sequence, but a question mark follows, so
    // decoding fails. empty.txt has 5 bytes, a byte order mark, a space and a newline, and still
    // counts as empty.
    const QList<Case> cases = {
        {writeFile(u"latin1.txt"_s, "otpauth://totp/caf\xe9?secret=MFRGG"), u"文件不是有效的 UTF-8 文本。"_s},
        {fixture("lines_with_hotp.txt"), u"仅支持 TOTP 账户。"_s},
        {fixture("aegis_vault_encrypted.json"),
         u"这是加密的 Aegis 备份，无法直接读取。请在 Aegis 中关闭加密后重新导出（导出时不设置密码），再导入新导出的文件。"_s},
        {writeFile(u"empty.txt"_s, "\xEF\xBB\xBF \n"), u"所选文件为空。"_s},
    };
    for (const Case& c : cases) {
        const Result result = run(u"f.json"_s, {u"import"_s, c.file});
        EXPECT_EQ(result.status, 1) << c.file.toStdString();
        EXPECT_EQ(result.err.trimmed(), c.message) << c.file.toStdString();
    }
    const Result missing = run(u"f.json"_s, {u"import"_s, path(u"nope.txt"_s)});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.startsWith(u"无法读取文件 "_s)) << missing.err.toStdString();
    // nothing was imported by any of them
    EXPECT_EQ(run(u"f.json"_s, {u"export"_s, u"quillo-json"_s, u"-o"_s, u"-"_s}).err.trimmed(),
              u"保险库中还没有账户。"_s);
}

// No account at all stops every format with the same message; an account that one format cannot
// carry stops that format alone.
TEST_F(TransferCli, ExportFailuresOfAnEmptyOrIncompatibleVault)
{
    for (const QString& format :
         {u"quillo-json"_s, u"aegis-json"_s, u"otpauth-text"_s, u"google-migration"_s, u"standard-qr"_s}) {
        const Result result = run(u"e.json"_s, {u"export"_s, format});
        EXPECT_EQ(result.status, 1) << format.toStdString();
        EXPECT_EQ(result.err.trimmed(), u"保险库中还没有账户。"_s) << format.toStdString();
    }
    // The account uses MD5. It is accepted by add and exported by standard-qr below, so the
    // refusal in between belongs to the migration format.
    ASSERT_EQ(run(u"e.json"_s, {u"add"_s, u"otpauth://totp/Old:md5?secret=MFRGG&algorithm=MD5"_s}).status, 0);
    const Result migration = run(u"e.json"_s, {u"export"_s, u"google-migration"_s});
    EXPECT_EQ(migration.status, 1);
    EXPECT_EQ(migration.err.trimmed(), u"保险库中没有符合 Google 迁移格式的账户。"_s);
    EXPECT_EQ(run(u"e.json"_s, {u"export"_s, u"standard-qr"_s}).status, 0);
}

// Covers the three destinations: "-" sends the document itself to standard output, a path is
// written and then printed, and without -o a name is chosen in the working directory and its full
// path printed.
TEST_F(TransferCli, FileExportsGoToPathStandardOutputOrTheSuggestedName)
{
    ASSERT_EQ(run(u"s.json"_s, {u"import"_s, fixture("native_backup.json")}).status, 0);

    const Result toStdout = run(u"s.json"_s, {u"export"_s, u"quillo-json"_s, u"-o"_s, u"-"_s});
    EXPECT_EQ(toStdout.status, 0);
    // Compared as bytes from the very start, which fixes the indentation and member order and
    // rules out a byte order mark.
    EXPECT_TRUE(toStdout.rawOut.startsWith("{\n  \"format\": \"tessaro.accounts\",\n  \"version\": 1,"));
    EXPECT_TRUE(toStdout.out.contains(u"\"name\": \"李雷\""_s));

    const Result toPath =
        run(u"s.json"_s, {u"export"_s, u"aegis-json"_s, u"-o"_s, path(u"out/aegis.json"_s)});
    // The program does not create the parent folder; the same command succeeds once mkpath has
    // made it.
    EXPECT_EQ(toPath.status, 1) << "the folder does not exist";
    QDir().mkpath(path(u"out"_s));
    const Result saved = run(u"s.json"_s, {u"export"_s, u"aegis-json"_s, u"-o"_s, path(u"out/aegis.json"_s)});
    EXPECT_EQ(saved.status, 0) << saved.err.toStdString();
    EXPECT_EQ(saved.out, path(u"out/aegis.json"_s) + u"\n"_s);

    // Runs inside the folder made above, which must exist before the process starts. The path
    // printed has to lie in it.
    const Result byName = run(u"s.json"_s, {u"export"_s, u"otpauth-text"_s}, path(u"out"_s));
    EXPECT_EQ(byName.status, 0);
    static const QRegularExpression suggested(u"/out/otpauth_export_\\d{14}\\.txt\n$"_s);
    EXPECT_TRUE(suggested.match(byName.out).hasMatch()) << byName.out.toStdString();

    // Both files import back into another vault: all accounts, nothing new the second time.
    for (const QString& file : {path(u"out/aegis.json"_s), byName.out.trimmed()}) {
        EXPECT_TRUE(run(u"t.json"_s, {u"import"_s, file}).out.contains(u"导入 "_s)) << file.toStdString();
    }
    // The accounts reached t.json only through the exported files, so finding both as duplicates
    // shows that they kept their identity on the way.
    EXPECT_EQ(run(u"t.json"_s, {u"import"_s, fixture("native_backup.json")}).out,
              u"已从 Quillo JSON 导入 0 个账户，跳过 2 个重复账户。\n"_s);
}

// Eleven accounts are one more than a migration page takes here, giving pages of 10 and 1, while
// standard-qr gives one code for each account.
TEST_F(TransferCli, QrExportsPrintOnePayloadPerLineAndWritePngs)
{
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(run(u"q.json"_s,
                      {u"add"_s, u"otpauth://totp/Bank:user"_s + QString::number(i) + u"?secret=MFRGG"_s})
                      .status,
                  0);
    const Result migration =
        run(u"q.json"_s, {u"export"_s, u"google-migration"_s, u"--qr-png"_s, path(u"png"_s)});
    EXPECT_EQ(migration.status, 0) << migration.err.toStdString();
    const QStringList pages = lines(migration);
    // ASSERT, as the pages are indexed below.
    ASSERT_EQ(pages.size(), 2);
    for (qsizetype i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(pages[i].startsWith(u"otpauth-migration://offline?data="_s));
        // Pictures are numbered from 1 and lines from 0, so 1.png must decode to pages[0].
        EXPECT_EQ(decodeQr(path(u"png/"_s + QString::number(i + 1) + u".png"_s)), pages[i]);
    }
    // each page imports on its own into another vault
    const Result imported = run(u"r.json"_s, {u"import"_s, writeFile(u"page1.txt"_s, pages[0].toUtf8())});
    EXPECT_EQ(imported.out, u"已从 Google 验证器迁移 导入 10 个账户，跳过 0 个重复账户。\n"_s);

    const Result standard = run(u"q.json"_s, {u"export"_s, u"standard-qr"_s, u"--qr-png"_s, path(u"std"_s)});
    const QStringList uris = lines(standard);
    ASSERT_EQ(uris.size(), 11);
    // The account was added with a secret alone: the issuer comes from the "Bank:" prefix of the
    // label, and the default algorithm, digits and period are written out.
    EXPECT_EQ(uris[0],
              u"otpauth://totp/Bank:user0?secret=MFRGG&issuer=Bank&algorithm=SHA1&digits=6&period=30"_s);
    EXPECT_EQ(decodeQr(path(u"std/11.png"_s)), uris[10]);
}

// Exit code 2 is for a command line that makes no sense, apart from 1 for a command that failed.
// The list has a missing or surplus argument, an unknown format, an option belonging to the other
// kind of export, and -o without its value.
TEST_F(TransferCli, UsageErrorsExit2)
{
    const QList<QStringList> usage = {
        {u"import"_s},
        {u"import"_s, u"a"_s, u"b"_s},
        {u"export"_s},
        {u"export"_s, u"csv"_s},
        {u"export"_s, u"quillo-json"_s, u"--qr-png"_s, u"d"_s},
        {u"export"_s, u"standard-qr"_s, u"-o"_s, u"x"_s},
        {u"export"_s, u"quillo-json"_s, u"-o"_s},
    };
    for (const QStringList& arguments : usage)
        EXPECT_EQ(run(u"u.json"_s, arguments).status, 2) << arguments.join(u' ').toStdString();
}

// One account with a secret that is not Base32 once made a backup that could not be restored: now it stays
// out of the import, named, and the rest comes in.
TEST_F(TransferCli, InvalidEntriesAreNamedAndTheRestIsImported)
{
    // "ABC1!" fails because 1 and ! are outside the Base32 alphabet; the long period is 2^58, far
    // above the limit of 86400. Good entries stand before and after the bad ones, so stopping at
    // the first bad one would lose "two".
    const QString file = writeFile(u"mixed.json"_s,
                                   R"([{"issuer": "Good", "name": "one", "secret": "MFRGG"},
            {"issuer": "Bad", "name": "secret", "secret": "ABC1!"},
            {"issuer": "Bad", "name": "period", "secret": "MFRGG", "period": 288230376151711744},
            {"issuer": "Good", "name": "two", "secret": "MFRGGZDF", "digits": 8}])");
    // Refused entries do not make the import fail: the exit code stays 0 and the answer lists
    // them, in the order of the file.
    const Result result = run(u"m.json"_s, {u"import"_s, u"--json"_s, file});
    ASSERT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_FALSE(result.out.contains(u"ABC1"_s)) << "no secret in the output";
    const QJsonObject answer = QJsonDocument::fromJson(result.rawOut).object();
    EXPECT_EQ(answer[u"imported"_s].toInt(), 2);
    EXPECT_EQ(answer[u"duplicates"_s].toInt(), 0);
    const QJsonArray invalid = answer[u"invalid"_s].toArray();
    ASSERT_EQ(invalid.size(), 2);
    EXPECT_EQ(invalid[0].toObject()[u"entry"_s].toString(), u"Bad / secret"_s);
    EXPECT_EQ(invalid[0].toObject()[u"reason"_s].toString(), u"密钥必须是有效的 Base32 文本。"_s);
    EXPECT_EQ(invalid[1].toObject()[u"entry"_s].toString(), u"Bad / period"_s);
    EXPECT_EQ(invalid[1].toObject()[u"reason"_s].toString(), u"验证码周期必须为 1 到 86400 秒。"_s);

    // Without --json the same facts come as one sentence, where each reason loses its final full
    // stop inside the brackets. The bad entries were never stored, so they are reported again
    // while the good ones are now duplicates.
    const Result again = run(u"m.json"_s, {u"import"_s, file});
    EXPECT_EQ(again.out,
              u"已从 Quillo JSON 导入 0 个账户，跳过 2 个重复账户。有 2 个无效条目未导入："
              u"Bad / secret（密钥必须是有效的 Base32 文本）、Bad / period（验证码周期必须为 1 到 86400 "
              u"秒）。\n"_s);
}

// A vault that holds an account our import would refuse (written by an older version): every export
// leaves it out and says so, and the backup restores everything else.
TEST_F(TransferCli, ExportsSkipAndNameWhatCannotComeBack)
{
    const QByteArray vault =
        R"([{"id":"1","name":"one","issuer":"Good","secret":"MFRGG","algorithm":"SHA1","digits":6,"period":30},)"
        R"({"id":"2","name":"secret","issuer":"Bad","secret":"not base32!","algorithm":"SHA1","digits":6,"period":30},)"
        R"({"id":"3","name":"two","issuer":"Good","secret":"MFRGGZDF","algorithm":"SHA1","digits":6,"period":30}])";
    // The store keeps the account list as a JSON string inside JSON, so its quotes need a
    // backslash. The list has no backslashes of its own, so nothing else needs escaping.
    QByteArray escaped = vault;
    escaped.replace('"', "\\\"");
    // Written straight to disk, since import would refuse the second account.
    writeFile(u"old.json"_s, R"({"account_vaults_v2":{"":")" + escaped +
                                 R"("},"active_vault_owner_v2":"",)"
                                 R"("accounts_list_v1":")" +
                                 escaped + R"("})");
    // Expected on standard error, so that standard output carries only the path or the payloads.
    const QString skipped = u"已跳过 1 个无法导出的账户：Bad / secret（密钥必须是有效的 Base32 文本）。"_s;

    const Result text = run(u"old.json"_s, {u"export"_s, u"otpauth-text"_s, u"-o"_s, path(u"backup.txt"_s)});
    ASSERT_EQ(text.status, 0) << text.err.toStdString();
    EXPECT_EQ(text.err.trimmed(), skipped);
    const Result restored = run(u"new.json"_s, {u"import"_s, path(u"backup.txt"_s)});
    EXPECT_EQ(restored.status, 0) << restored.err.toStdString();
    EXPECT_EQ(restored.out, u"已从 otpauth 文本 导入 2 个账户，跳过 0 个重复账户。\n"_s);

    for (const QString& format : {u"google-migration"_s, u"standard-qr"_s}) {
        const Result qr = run(u"old.json"_s, {u"export"_s, format});
        EXPECT_EQ(qr.status, 0) << format.toStdString() << qr.err.toStdString();
        EXPECT_EQ(qr.err.trimmed(), skipped) << format.toStdString();
        // Of 3 accounts 2 remain: two standard codes, or one migration page holding both.
        EXPECT_EQ(lines(qr).size(), format == u"standard-qr"_s ? 2 : 1) << format.toStdString();
    }
}

// The folder given may hold the user's own pictures: none of them is replaced or removed, and a failure to
// draw leaves the disk as it was.
TEST_F(TransferCli, QrPicturesNeverTouchTheUsersFiles)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(run(u"p.json"_s,
                      {u"add"_s, u"otpauth://totp/Bank:user"_s + QString::number(i) + u"?secret=MFRGG"_s})
                      .status,
                  0);
    QDir().mkpath(path(u"Pictures"_s));
    // 2.png and 3.png clash with names the export of three accounts would use; the others are
    // numbered beyond its range or hidden. Each file holds its own name, so a swap would show as
    // well.
    const QStringList mine = {u"2.png"_s, u"3.png"_s, u"12.png"_s, u"2024.png"_s, u".hidden.png"_s};
    for (const QString& name : mine)
        writeFile(u"Pictures/"_s + name, "holiday " + name.toUtf8());

    const Result first =
        run(u"p.json"_s, {u"export"_s, u"standard-qr"_s, u"--qr-png"_s, path(u"Pictures"_s)});
    ASSERT_EQ(first.status, 0) << first.err.toStdString();
    for (const QString& name : mine) {
        QFile file(path(u"Pictures/"_s + name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(file.readAll(), "holiday " + name.toUtf8());
    }
    const QStringList folders = QDir(path(u"Pictures"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // As the folder was not empty, the pictures go into a new subfolder, whose name the program
    // must report because the user did not choose it.
    ASSERT_EQ(folders.size(), 1);
    EXPECT_TRUE(folders[0].startsWith(u"quillo_qr_"_s)) << folders[0].toStdString();
    EXPECT_TRUE(first.err.contains(folders[0])) << first.err.toStdString();
    const QString folder = path(u"Pictures/"_s + folders[0]);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{u"1.png"_s, u"2.png"_s, u"3.png"_s}));
    // The name 2.png exists in both places; this one must be the new code.
    EXPECT_EQ(decodeQr(folder + u"/2.png"_s), lines(first)[1]);

    // A second export in the same second gets a folder of its own too.
    ASSERT_EQ(run(u"p.json"_s, {u"export"_s, u"standard-qr"_s, u"--qr-png"_s, path(u"Pictures"_s)}).status,
              0);
    EXPECT_EQ(QDir(path(u"Pictures"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);

    // An empty folder is used as it is.
    QDir().mkpath(path(u"empty"_s));
    ASSERT_EQ(run(u"p.json"_s, {u"export"_s, u"google-migration"_s, u"--qr-png"_s, path(u"empty"_s)}).status,
              0);
    // Three accounts fit on one migration page, hence a single picture, placed directly in the
    // folder.
    EXPECT_EQ(QDir(path(u"empty"_s)).entryList(QDir::Files), QStringList{u"1.png"_s});

    // A code too long to draw: nothing is written, nothing removed.
    ASSERT_EQ(
        run(u"p.json"_s, {u"add"_s, u"otpauth://totp/Bank:"_s + QString(3000, u'x') + u"?secret=MFRGG"_s})
            .status,
        0);
    QDir().mkpath(path(u"fresh"_s));
    writeFile(u"fresh/1.png"_s, "mine");
    // The added label alone has 3000 characters, more than the 2953 bytes the largest QR code
    // holds. The other three accounts could be drawn, so one failure has to cancel the whole
    // export.
    const Result tooLong = run(u"p.json"_s, {u"export"_s, u"standard-qr"_s, u"--qr-png"_s, path(u"fresh"_s)});
    EXPECT_EQ(tooLong.status, 1);
    // Lists folders as well as files, so a subfolder left behind would also fail.
    EXPECT_EQ(QDir(path(u"fresh"_s)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{u"1.png"_s});
    QFile kept(path(u"fresh/1.png"_s));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "mine");
}

} // namespace
