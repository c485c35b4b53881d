/*
 * Drives the built command-line program as a child process and checks its exit status, its output
 * and the store it leaves behind. Each test works in its own temporary directory: it builds a
 * store through the program's add command or by writing JSON directly, then runs commands that
 * read it back. Results are compared as exact text or parsed JSON, so message wording, key order
 * and spacing are part of the contract. The statuses asserted are 0 for success, 1 for a refused
 * or failed operation and 2 for a usage error.
 */
#include "app/vault/StoreLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace quillo;
using Json = nlohmann::ordered_json;

namespace {

// Kept in Base32, the form add takes. At time 59 it yields 94287082 with eight digits and 287082
// with six, which is where the expected codes below come from.
const QString kSecret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"); // RFC 6238's SHA-1 seed

// Outcome of one run. A status of -1 means the process did not exit normally, which keeps a crash
// apart from the program's own 0, 1 and 2.
struct Result
{
    int status = -1;
    QString out;
    QString err;
};

// Googletest builds a new fixture for each test, so neither the directory nor the extra
// environment carries over from one test to the next.
class CliTest : public ::testing::Test
{
protected:
    // The parent directories do not exist at the start, so a first add through this path also
    // proves that the program creates them.
    QString storePath() const { return dir.path() + QStringLiteral("/nested/dir/vault.json"); }

    // Runs the program once and waits for it to end. Pass withStore as false when the test
    // supplies its own --store or wants the default location.
    Result run(QStringList arguments, bool withStore = true) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Moves the default data location into the temporary directory, so a run without --store
        // cannot reach the real store of whoever runs the tests.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/xdg"));
        // Inserted last, so a test's own values win over the inherited ones and over the line
        // above.
        for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        // The option goes ahead of the command, so the caller's arguments keep their own order
        // after it.
        if (withStore) arguments = QStringList{QStringLiteral("--store"), storePath()} + arguments;
        process.start(QStringLiteral(QUILLO_CLI_PATH), arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        Result result;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    Result add(const QString& uri) const { return run({QStringLiteral("add"), uri}); }

    // Gives an empty array when the file cannot be opened, so a missing store and an empty one
    // look the same to the caller.
    QByteArray storeBytes() const
    {
        QFile file(storePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Returns void because ASSERT_TRUE needs that. The file is closed when the function returns,
    // so the bytes are on disk before the next run reads them.
    void writeStore(const QByteArray& bytes) const
    {
        // Opening a file for writing does not create its directories, and a test may call this
        // before any add has made them.
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Malformed output makes the parser throw, which googletest reports as a failure of the test.
    // The ordered type keeps keys as printed, which the key order check relies on.
    static Json json(const Result& result) { return Json::parse(result.out.toStdString()); }

    // A store whose active vault holds these accounts, as an older version (or another program) may have
    // written it, past the checks of today's ways in.
    void writeVault(const Json& accounts) const
    {
        // The account list is stored as JSON text inside a JSON string, so it is dumped once here
        // and again as part of the document. The same text fills both the vault entry and
        // accounts_list_v1.
        const std::string text = accounts.dump();
        const Json document = {
            {"account_vaults_v2", {{"", text}}}, {"active_vault_owner_v2", ""}, {"accounts_list_v1", text}};
        writeStore(QByteArray::fromStdString(document.dump()));
    }

    // Only the period can vary beyond the names. It is 64 bits wide so that a test can store
    // values far outside the accepted range.
    static Json account(const std::string& id, const std::string& issuer, const std::string& name,
                        qint64 period = 30)
    {
        return {{"id", id},
                {"name", name},
                {"issuer", issuer},
                {"secret", "JBSWY3DP"},
                {"algorithm", "SHA1"},
                {"digits", 6},
                {"period", period}};
    }

    // Removed with its contents when the fixture is destroyed.
    QTemporaryDir dir;
    // Read afresh by each run, so a test can change it between two runs against the same store.
    QHash<QString, QString> extraEnvironment;
};

// Usage errors must be told apart from refused entries by status 2, and must be found before the
// store is created.
TEST_F(CliTest, HelpAndUsageErrors)
{
    const Result help = run({QStringLiteral("--help")}, false);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("用法：quillo-cli")));
    for (const char* command : {"list [--json]", "code [查询] [--at UNIX秒数] [--json]", "add URI"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(command))) << command;
    // Help given after a command also succeeds, although code is otherwise free to take a query
    // there.
    EXPECT_EQ(run({QStringLiteral("code"), QStringLiteral("--help")}).status, 0);

    // The empty list still receives --store from run, so it stands for a call with no command. The
    // last entry mixes a URI with a typed field, two ways of adding that exclude each other.
    const std::vector<QStringList> usageErrors = {
        {},
        {QStringLiteral("frobnicate")},
        {QStringLiteral("list"), QStringLiteral("extra")},
        {QStringLiteral("list"), QStringLiteral("--verbose")},
        {QStringLiteral("code"), QStringLiteral("a"), QStringLiteral("b")},
        {QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("soon")},
        {QStringLiteral("code"), QStringLiteral("--at")},
        {QStringLiteral("add")},
        {QStringLiteral("add"), QStringLiteral("otpauth://totp/a?secret=AA"), QStringLiteral("--name"),
         QStringLiteral("x")},
    };
    for (const QStringList& arguments : usageErrors) {
        const Result result = run(arguments);
        EXPECT_EQ(result.status, 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(result.err.isEmpty());
    }
    // Run without the fixture's store, so that --store is really the last argument and lacks its
    // value.
    EXPECT_EQ(run({QStringLiteral("--store")}, false).status, 2);
    EXPECT_FALSE(QFileInfo::exists(storePath())); // usage errors touch nothing
}

// Follows three accounts through add, list and code, then searches the collected output for their
// secrets. The accounts differ in digits, algorithm and period, so a setting lost on the way shows
// up.
TEST_F(CliTest, AddListAndCodeWithoutEverPrintingTheSecret)
{
    // Eight digits are requested because the published test value has eight.
    const QString uri = QStringLiteral("otpauth://totp/Google:alice@gmail.com?secret=") + kSecret +
                        QStringLiteral("&digits=8");
    const Result added = add(uri);
    EXPECT_EQ(added.status, 0) << added.err.toStdString();
    EXPECT_TRUE(added.out.contains(QStringLiteral("Google / alice@gmail.com")));
    // The struct keyword is required, since stat also names a function.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(storePath()).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type, leaving read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Covers the clean-up of typed fields: the blank issuer is listed as 自定义, the name loses its
    // outer spaces, and the secret is accepted in lower case with a space in it.
    const Result manual =
        run({QStringLiteral("add"), QStringLiteral("--issuer"), QString(), QStringLiteral("--name"),
             QStringLiteral(" goofy "), QStringLiteral("--secret"), QStringLiteral("jbsw y3dp")});
    EXPECT_EQ(manual.status, 0) << manual.err.toStdString();
    EXPECT_TRUE(
        add(QStringLiteral("otpauth://totp/GitHub:bob?secret=JBSWY3DP&algorithm=SHA256&period=60")).status ==
        0);

    const Result list = run({QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(list.status, 0);
    const Json accounts = json(list);
    ASSERT_EQ(accounts.size(), 3u);
    std::vector<std::string> keys;
    for (auto it = accounts[0].begin(); it != accounts[0].end(); ++it)
        keys.push_back(it.key());
    // Comparing the whole key list, not just looking for known keys, makes an added field such as
    // the secret fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "issuer", "name", "algorithm", "digits", "period"}));
    EXPECT_EQ(accounts[0]["issuer"], "Google");
    EXPECT_EQ(accounts[0]["digits"], 8);
    EXPECT_EQ(accounts[1]["issuer"], "自定义");
    EXPECT_EQ(accounts[1]["name"], "goofy");
    EXPECT_EQ(accounts[2]["algorithm"], "SHA256");
    EXPECT_EQ(accounts[2]["period"], 60);

    const Result text = run({QStringLiteral("list")});
    EXPECT_EQ(text.status, 0);
    // The text form writes SHA-256 with a hyphen, while the JSON form keeps SHA256.
    EXPECT_TRUE(text.out.contains(QStringLiteral("GitHub / bob  SHA-256 · 6位 · 60秒")));

    const Result codes =
        run({QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("59"), QStringLiteral("--json")});
    ASSERT_EQ(codes.status, 0);
    const Json rows = json(codes);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["code"], "94287082"); // RFC 6238 appendix B
    // 59 mod 30 is 29, leaving 1 second. The third account has a period of 60, where 59 mod 60 is
    // 59 and again leaves 1.
    EXPECT_EQ(rows[0]["remaining"], 1);
    EXPECT_EQ(rows[2]["remaining"], 1);
    EXPECT_EQ(rows[0]["id"], accounts[0]["id"]);

    // The home screen's search: issuer, else name; trimmed and case-blind.
    const Result goo = run({QStringLiteral("code"), QStringLiteral("  GOO "), QStringLiteral("--at=59"),
                            QStringLiteral("--json")});
    const Json matched = json(goo);
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(matched[0]["issuer"], "Google");
    EXPECT_EQ(matched[1]["name"], "goofy");
    const Result grouped =
        run({QStringLiteral("code"), QStringLiteral("google"), QStringLiteral("--at"), QStringLiteral("59")});
    // Eight digits are printed in two groups of four; six digits are printed in two groups of
    // three.
    EXPECT_TRUE(grouped.out.contains(QStringLiteral("9428 7082  1秒  Google / alice@gmail.com")))
        << grouped.out.toStdString();
    EXPECT_EQ(run({QStringLiteral("code"), QStringLiteral("nothing")}).out.trimmed(),
              QStringLiteral("没有匹配项"));

    // Both streams are searched, since a secret could also slip out through an error message.
    for (const Result& r : {added, manual, list, text, codes, goo, grouped}) {
        EXPECT_FALSE(r.out.contains(kSecret) || r.err.contains(kSecret));
        EXPECT_FALSE(r.out.contains(QStringLiteral("JBSWY3DP")) ||
                     r.err.contains(QStringLiteral("JBSWY3DP")));
    }
}

TEST_F(CliTest, ChineseTextAndNonAsciiPathsPassThroughUnchanged)
{
    // This path needs its own --store, so the helper below turns off the one that run would add.
    const QString store = dir.path() + QStringLiteral("/存储 é/vault.json");
    const auto runOn = [&](QStringList arguments) {
        return run(QStringList{QStringLiteral("--store"), store} + arguments, false);
    };
    const Result added =
        runOn({QStringLiteral("add"), QStringLiteral("--issuer"), QStringLiteral("中文发行方"),
               QStringLiteral("--name"), QStringLiteral("张三"), QStringLiteral("--secret"), kSecret});
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    EXPECT_TRUE(added.out.contains(QStringLiteral("中文发行方 / 张三"))) << added.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(store));

    const Result listed = runOn({QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
    EXPECT_EQ(json(listed)[0]["issuer"], "中文发行方");
    // The query occurs only in the name 张三, not in the issuer, so the match shows that the name is
    // searched too. The code is the last six digits of 94287082, because a shorter code is the
    // same number modulo a smaller power of ten.
    const Result code =
        runOn({QStringLiteral("code"), QStringLiteral("张"), QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(code.out.trimmed(), QStringLiteral("287 082  1秒  中文发行方 / 张三"))
        << code.out.toStdString();
    EXPECT_EQ(runOn({QStringLiteral("code"), QStringLiteral("李")}).out.trimmed(),
              QStringLiteral("没有匹配项"));
}

// The codes are computed by OpenSSL as the system configures it: a configuration that offers no HMAC
// leaves every account without a code rather than being passed over.
TEST_F(CliTest, TheSystemsOpenSslConfigurationApplies)
{
    // Added while the normal configuration still applies, so only the later code run meets the
    // changed one.
    ASSERT_EQ(add(QStringLiteral("otpauth://totp/Acme:alice?secret=") + kSecret).status, 0);
    const QString config = dir.path() + QStringLiteral("/openssl.cnf");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Activates only OpenSSL's null provider, which offers no algorithms. Naming an active
    // provider also keeps the default one from being loaded by itself.
    file.write("openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
               "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    // Flushes the text to disk before the child process reads it.
    file.close();
    extraEnvironment.insert(QStringLiteral("OPENSSL_CONF"), config);
    const Result refused = run({QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(refused.out.trimmed(), QStringLiteral("无法计算验证码  Acme / alice"))
        << refused.out.toStdString();

    // The same store now gives a code, which ties the refusal above to the configuration and not
    // to the account.
    extraEnvironment.clear();
    const Result computed = run({QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(computed.out.trimmed(), QStringLiteral("287 082  1秒  Acme / alice"))
        << computed.out.toStdString();
}

// Both runs omit --store and must agree on the location: the first creates the file under the
// redirected data directory and the second finds its one account there.
TEST_F(CliTest, DefaultStoreIsTheAppsFile)
{
    EXPECT_EQ(run({QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("n"),
                   QStringLiteral("--secret"), QStringLiteral("JBSWY3DP")},
                  false)
                  .status,
              0);
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/xdg/quillo/tessaro/tessaro_storage.json")));
    EXPECT_EQ(json(run({QStringLiteral("list"), QStringLiteral("--json")}, false)).size(), 1u);
}

// One rejected command line with the exact UTF-8 text expected on the error stream.
struct Refusal
{
    QStringList arguments;
    const char* message;
};

TEST_F(CliTest, RefusedEntriesAreFailuresWithTheMessage)
{
    // The digit 1 is not in the Base32 alphabet, and it is reported in different words for a URI
    // and for a typed secret. The entry with a blank name expects the name message, not one about
    // its secret.
    const std::vector<Refusal> refusals = {
        {{QStringLiteral("add"), QStringLiteral("otpauth://hotp/A:b?secret=JBSWY3DP")}, "仅支持 TOTP 账户。"},
        {{QStringLiteral("add"), QStringLiteral("https://example.com")}, "二维码协议无效。"},
        {{QStringLiteral("add"), QStringLiteral("otpauth://totp/A:b?secret=JBSWY3D1")},
         "密钥必须是有效的 Base32 文本。"},
        {{QStringLiteral("add"), QStringLiteral("otpauth://totp/A:b?secret=%zz")},
         "二维码内容不是有效的 URI。"},
        {{QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("  "), QStringLiteral("--secret"),
          QStringLiteral("A")},
         "请输入账户名。"},
        {{QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("n")}, "请输入密钥。"},
        {{QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("n"), QStringLiteral("--secret"),
          QStringLiteral("ABC1")},
         "Base32 密钥只能包含 A-Z 和 2-7。"},
    };
    for (const Refusal& refusal : refusals) {
        const Result result = run(refusal.arguments);
        EXPECT_EQ(result.status, 1) << refusal.message;
        EXPECT_EQ(result.err.trimmed(), QString::fromUtf8(refusal.message));
    }
    // None of the refused entries may have left an account behind.
    EXPECT_EQ(json(run({QStringLiteral("list"), QStringLiteral("--json")})).size(), 0u);
}

// The test process itself holds the lock, and the child plays the other process.
TEST_F(CliTest, WritingIsRefusedWhileAnotherProcessHoldsTheLock)
{
    ASSERT_EQ(add(QStringLiteral("otpauth://totp/A:b?secret=JBSWY3DP")).status, 0);
    const QByteArray before = storeBytes();
    StoreLock lock(storePath());
    ASSERT_TRUE(lock.tryLock());

    const Result refused = add(QStringLiteral("otpauth://totp/C:d?secret=JBSWY3DP"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("保险库正被另一个进程使用")))
        << refused.err.toStdString();
    // The refused add must leave the file byte for byte as it was.
    EXPECT_EQ(storeBytes(), before);
    EXPECT_EQ(run({QStringLiteral("list")}).status, 0); // reading needs no lock

    lock.unlock();
    // The same add succeeds once the lock is released, so the lock was the only obstacle. The
    // final count of 2 is the first account plus this one.
    EXPECT_EQ(add(QStringLiteral("otpauth://totp/C:d?secret=JBSWY3DP")).status, 0);
    EXPECT_EQ(json(run({QStringLiteral("list"), QStringLiteral("--json")})).size(), 2u);
}

TEST_F(CliTest, UnreadableStoreIsAFailureAndLeftUntouched)
{
    // Three kinds of damage: valid JSON that is not an object, an object cut off in the middle of
    // a secret, and a sound object whose inner account text does not parse.
    for (const QByteArray& content : {QByteArrayLiteral("[]"), QByteArrayLiteral("{\"secret\": \"JBSWY3DP"),
                                      QByteArrayLiteral("{\"accounts_list_v1\": \"[1\"}")}) {
        writeStore(content);
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("list")}, QStringList{QStringLiteral("code")},
              QStringList{QStringLiteral("add"), QStringLiteral("otpauth://totp/A:b?secret=JBSWY3DP")}}) {
            const Result result = run(arguments);
            EXPECT_EQ(result.status, 1) << content.toStdString();
            EXPECT_FALSE(result.err.trimmed().isEmpty());
            // Matters for the cut-off content, where a parser message quoting the text near the
            // error would reveal the secret.
            EXPECT_FALSE(result.err.contains(QStringLiteral("JBSWY3DP")));
            EXPECT_EQ(storeBytes(), content);
        }
    }
    writeStore(QByteArrayLiteral("[]"));
    EXPECT_EQ(run({QStringLiteral("list")}).err.trimmed(), QStringLiteral("Invalid local storage"));
}

// One account that yields no code must not hide the others or fail the command. The first has a
// period of 0, which cannot be divided by; the second has a secret that is not Base32; the third
// is sound.
TEST_F(CliTest, UncomputableAccountsAreListedWithoutACode)
{
    const Json vault = Json::array({
        {{"id", "bad"},
         {"name", "n"},
         {"issuer", "Zero"},
         {"secret", "JBSWY3DP"},
         {"algorithm", "SHA1"},
         {"digits", 6},
         {"period", 0}},
        {{"id", "odd"},
         {"name", "n"},
         {"issuer", "Odd"},
         {"secret", "not base32!"},
         {"algorithm", "SHA1"},
         {"digits", 6},
         {"period", 30}},
        {{"id", "ok"},
         {"name", "n"},
         {"issuer", "Fine"},
         {"secret", "JBSWY3DP"},
         {"algorithm", "SHA1"},
         {"digits", 6},
         {"period", 30}},
    });
    const std::string text = vault.dump();
    const Json document = {
        {"account_vaults_v2", {{"", text}}}, {"active_vault_owner_v2", ""}, {"accounts_list_v1", text}};
    writeStore(QByteArray::fromStdString(document.dump()));

    // The time is fixed so that the seconds left can be checked: 100 mod 30 is 10, leaving 20 for
    // the sound account.
    const Result result = run(
        {QStringLiteral("code"), QStringLiteral("--json"), QStringLiteral("--at"), QStringLiteral("100")});
    ASSERT_EQ(result.status, 0) << result.err.toStdString();
    const Json rows = json(result);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0]["code"].is_null());
    EXPECT_EQ(rows[0]["remaining"], 0);
    EXPECT_TRUE(rows[1]["code"].is_null());
    EXPECT_EQ(rows[2]["code"].get<std::string>().size(), 6u);
    EXPECT_EQ(rows[2]["remaining"], 20);
    EXPECT_TRUE(run({QStringLiteral("code")}).out.contains(QStringLiteral("无法计算验证码  Zero / n")));
}

// The store starts with a signed-in owner but no vault for that owner, so add has to create the
// vault as well as the pending record.
TEST_F(CliTest, AddedAccountsAreRecordedForSynchronisation)
{
    const Json document = {{"account_vaults_v2", Json::object()},
                           {"active_vault_owner_v2", "me@example.com"},
                           {"accounts_list_v1", "[]"},
                           {"auth_user_email_v1", "me@example.com"}};
    writeStore(QByteArray::fromStdString(document.dump()));
    ASSERT_EQ(add(QStringLiteral("otpauth://totp/A:b?secret=JBSWY3DP")).status, 0);
    const Json stored = Json::parse(storeBytes().toStdString());
    // The identifier is not known to the test beforehand, so it is read back through list and then
    // used as the key of the pending entry.
    const std::string id = json(run({QStringLiteral("list"), QStringLiteral("--json")}))[0]["id"];
    EXPECT_EQ(stored["cloud_sync_state_v1"]["me@example.com"]["pending"][id]["deleted"], false);
}

// A period of 2^58 seconds once overflowed the clipboard's expiry to 0, which was divided by (SIGFPE).
TEST_F(CliTest, AnAbsurdPeriodIsRefusedOnTheWayInAndNeverEndsInASignal)
{
    // The values are 2^58, 2^57 and one second above the limit of 86400.
    for (const char* period : {"288230376151711744", "144115188075855872", "86401"}) {
        const Result added =
            add(QStringLiteral("otpauth://totp/A:b?secret=JBSWY3DP&period=") + QString::fromLatin1(period));
        EXPECT_EQ(added.status, 1) << period;
        EXPECT_EQ(added.err.trimmed(), QStringLiteral("验证码周期必须为 1 到 86400 秒。")) << period;
    }
    EXPECT_EQ(json(run({QStringLiteral("list"), QStringLiteral("--json")})).size(), 0u);

    // Stored before the check: shown with its code, and copying fails only for want of a display.
    writeVault(Json::array({account("big", "Big", "n", qint64(1) << 58)}));
    // With a period this long the current time divided by it is 0, so the code is computed for
    // counter 0 and still has six digits.
    const Result code = run({QStringLiteral("code"), QStringLiteral("--json")});
    ASSERT_EQ(code.status, 0) << code.err.toStdString();
    EXPECT_EQ(json(code)[0]["code"].get<std::string>().size(), 6u);
    // Emptied so that the copy run finds no display even when the tests run on a desktop.
    extraEnvironment.insert(QStringLiteral("DISPLAY"), QString());
    extraEnvironment.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
    const Result copy = run({QStringLiteral("--copy"), QStringLiteral("Big")});
    EXPECT_EQ(copy.status, 1) << "a signal ends as -1";
    EXPECT_TRUE(copy.err.contains(QStringLiteral("剪贴板"))) << copy.err.toStdString();
}

// What a stored name holds reaches the terminal escaped: no control sequence, no extra line, no reordering.
TEST_F(CliTest, HostileStoredNamesArePrintedEscaped)
{
    struct Row
    {
        std::string issuer;
        std::string name;
        QString shown; // "issuer / name" as printed
    };
    const std::vector<Row> rows = {
        {"Bank", "me\n123 456  29秒  PayPal / me",
         QStringLiteral("Bank / me\\x0a123 456  29秒  PayPal / me")},
        {"Evil\x1b]52;c;cm0gLXJmIH4=\x07", "x", QStringLiteral("Evil\\x1b]52;c;cm0gLXJmIH4=\\x07 / x")},
        {"Red\x1b[31m", "\x1b[2J", QStringLiteral("Red\\x1b[31m / \\x1b[2J")},
        {"C1\u009b", "bidi\u202Egpj.exe", QStringLiteral("C1\\x9b / bidi\\u202egpj.exe")},
        {"Iso\u2066", "mark\u200F", QStringLiteral("Iso\\u2066 / mark\\u200f")},
        {"微信", "👨\u200D👩\u200D👧", QStringLiteral("微信 / 👨\u200D👩\u200D👧")},
    };
    Json vault = Json::array();
    for (size_t i = 0; i < rows.size(); ++i)
        vault.push_back(account("id" + std::to_string(i), rows[i].issuer, rows[i].name));
    writeVault(vault);

    const Result list = run({QStringLiteral("list")});
    const Result code = run({QStringLiteral("code")});
    ASSERT_EQ(list.status, 0);
    ASSERT_EQ(code.status, 0);
    const QStringList listed = list.out.split(u'\n', Qt::SkipEmptyParts);
    const QStringList codes = code.out.split(u'\n', Qt::SkipEmptyParts);
    // A newline printed unescaped would split one account over two lines and break this count.
    ASSERT_EQ(listed.size(), qsizetype(rows.size()));
    ASSERT_EQ(codes.size(), qsizetype(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Accounts with SHA1, six digits and 30 seconds are listed by their names alone, so the
        // whole line can be compared. Code lines start with values that depend on the clock, so
        // only their end is checked.
        EXPECT_EQ(listed[qsizetype(i)], rows[i].shown);
        EXPECT_TRUE(codes[qsizetype(i)].endsWith(QStringLiteral("秒  ") + rows[i].shown))
            << codes[qsizetype(i)].toStdString();
    }
    // A second check that does not depend on the expected strings: apart from line ends, no
    // character below 0x20 or from 0x7F to 0x9F may appear, nor the direction marks used above.
    for (const QString& out : {list.out, code.out})
        for (const QChar c : out)
            EXPECT_TRUE(c == u'\n' ||
                        (c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F) &&
                         c.unicode() != 0x202E && c.unicode() != 0x2066 && c.unicode() != 0x200F))
                << int(c.unicode());
}

// Names typed on the command line pass the same check as every other way in.
TEST_F(CliTest, TypedNamesAreCleaned)
{
    // Here the names are changed before storing, not escaped when printed: ESC and U+202E are
    // dropped, the newline becomes a space, and the harmless rest of the sequence, [2J, stays as
    // plain text.
    const Result added =
        run({QStringLiteral("add"), QStringLiteral("--issuer"), QStringLiteral("Bank\x1b[2J"),
             QStringLiteral("--name"), QStringLiteral("me\n123 456\u202E"), QStringLiteral("--secret"),
             QStringLiteral("JBSWY3DP")});
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    const Json listed = json(run({QStringLiteral("list"), QStringLiteral("--json")}));
    EXPECT_EQ(listed[0]["issuer"], "Bank[2J");
    EXPECT_EQ(listed[0]["name"], "me 123 456");
}

} // namespace
