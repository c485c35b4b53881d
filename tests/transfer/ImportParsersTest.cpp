/*
 * Feeds texts to the import parser and checks which source it recognises, which accounts it reads,
 * and how it reports what it can't read. Three tables cover detection, failures of a whole file,
 * and invalid entries that are left out while the rest comes in; single tests then look at the
 * fields of each format. The line between the last two kinds of trouble is the main thing to keep:
 * a wrong structure or an unsupported URI type fails the file, whereas a bad secret, digit count
 * or period costs only its own entry. A final test runs stored regression inputs through the
 * parsers.
 */
#include "app/transfer/ImportParsers.h"

#include "app/common/Text.h"
#include "app/transfer/MigrationPayload.h"
#include "tests/transfer/TransferTestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// Decodes strictly, as the import tests do with real files. The tables below call it while the
// tests are being registered, so the fixtures must be readable before the first test body runs.
QString fixtureText(const char* name) { return decodeUtf8Strict(fixtureBytes(QString::fromLatin1(name))); }

// ---- Which source a text is, and how many accounts it yields ----

struct SourceCase
{
    // Becomes the last part of the test name, so it has to be unique within its table and made of
    // letters, digits or underscores.
    const char* name;
    QString text;
    QString label;
    int accounts;
    // Entries of a kind the program doesn't handle, such as HOTP. Invalid entries aren't counted
    // here but listed as refused.
    int unsupported;
};

class ImportSources : public ::testing::TestWithParam<SourceCase>
{
};

// The label shows which branch of the detection took the text, and the two counts show that
// nothing was lost or read twice.
TEST_P(ImportSources, DetectsTheSourceAndCounts)
{
    const SourceCase& c = GetParam();
    const ImportParseResult result = parseImportText(c.text);
    EXPECT_EQ(result.sourceLabel, c.label);
    EXPECT_EQ(result.accounts.size(), c.accounts);
    EXPECT_EQ(result.unsupportedCount, c.unsupported);
}

// The two migration cases mark a boundary: a migration URI standing alone is read as a migration,
// but with another line beside it the text counts as otpauth lines and the migration line adds
// neither an account nor an unsupported entry. For JSON, a byte order mark and a space before the
// bracket don't disturb the detection, and a single object is accepted without an array around it.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportSources,
    ::testing::Values(
        SourceCase{"WindowsLines", fixtureText("lines_windows.txt"), u"otpauth 文本"_s, 2, 0},
        SourceCase{"ByteOrderMark", fixtureText("lines_bom.txt"), u"otpauth 文本"_s, 1, 0},
        SourceCase{"LoneMigrationUri", fixtureText("migration_single.txt"), u"Google 验证器迁移"_s, 1, 1},
        SourceCase{"MigrationUriAndAnotherLine", fixtureText("migration_and_line.txt"), u"otpauth 文本"_s, 1,
                   0},
        SourceCase{"AegisFlat", fixtureText("aegis_flat.json"), u"Aegis JSON"_s, 2, 1},
        SourceCase{"AegisPlainVault", fixtureText("aegis_vault_plain.json"), u"Aegis JSON"_s, 2, 2},
        SourceCase{"NativeBackup", fixtureText("native_backup.json"), u"Quillo JSON"_s, 2, 0},
        SourceCase{"AccountList", fixtureText("account_list.json"), u"Quillo JSON"_s, 4, 0},
        SourceCase{"SingleObject", fixtureText("single_key_label.json"), u"Quillo JSON"_s, 1, 0},
        SourceCase{"SingleObjectWithUri", u"{\"uri\": \"otpauth://totp/x?secret=MFRGG\"}"_s, u"Quillo JSON"_s,
                   1, 0},
        SourceCase{"BomBeforeJson", u"\uFEFF [{\"secret\": \"MFRGG\", \"name\": \"n\"}]"_s, u"Quillo JSON"_s,
                   1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ----

struct FailureCase
{
    const char* name;
    QString text;
    // The full message as the user sees it, compared exactly, so a change of wording has to be
    // made here too.
    QString message;
};

class ImportFailures : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ImportFailures, RaiseTheMessage)
{
    // The lambda needs no capture because GetParam() is a static member function.
    EXPECT_EQ(formatErrorOf([] { parseImportText(GetParam().text); }), GetParam().message);
}

const QString onlyFormats = u"仅支持Quillo JSON、Aegis JSON、Google 迁移文本和 otpauth:// 文本。"_s;

INSTANTIATE_TEST_SUITE_P(
    Table, ImportFailures,
    ::testing::Values(
        FailureCase{"Empty", QString(), u"所选文件为空。"_s},
        FailureCase{"OnlyWhiteSpaceAndBom", u"\uFEFF \r\n\t "_s, u"所选文件为空。"_s},
        FailureCase{"MigrationWithoutTotp",
                    // one entry: secret 01, type HOTP
                    u"otpauth-migration://offline?data=CgcKAQEwATgB"_s,
                    u"Google 验证器迁移数据中没有受支持的 TOTP 条目。"_s},
        FailureCase{"BadMigrationUri", u"otpauth-migration://offline?data=%%%"_s,
                    u"Google 迁移数据编码无效，请重新导出二维码。"_s},
        FailureCase{"NoOtpauthLine", u"hello\nworld"_s, onlyFormats},
        FailureCase{"OnlyComments", u"# otpauth://totp/a?secret=MFRGG"_s, onlyFormats},
        FailureCase{"OtpauthInCapitals", u"OTPAUTH://totp/a?secret=MFRGG"_s, onlyFormats},
        FailureCase{"HotpLineFailsTheFile", fixtureText("lines_with_hotp.txt"), u"仅支持 TOTP 账户。"_s},
        FailureCase{"BadSecretLine", u"otpauth://totp/a?secret=ABC1"_s,
                    u"文件中没有有效账户。无效条目：Unknown / a（密钥必须是有效的 Base32 文本）。"_s},
        FailureCase{"OnlyInvalidAccounts",
                    u"[{\"name\": \"n\", \"issuer\": \"I\", \"secret\": \"MFRGG\", \"digits\": 4}]"_s,
                    u"文件中没有有效账户。无效条目：I / n（验证码位数必须为 6 到 10 位）。"_s},
        FailureCase{"JsonScalarInObject", u"{\"version\": 1}"_s, u"不支持该 JSON 结构。"_s},
        FailureCase{"JsonEntriesNotArray", u"{\"entries\": {}}"_s, u"不支持该 JSON 结构。"_s},
        FailureCase{"AccountsWithoutValidOne", u"{\"accounts\": [{\"name\": \"x\"}, 3]}"_s,
                    u"文件中没有有效账户。"_s},
        FailureCase{"EmptyArray", u"[]"_s, u"文件中没有有效账户。"_s},
        FailureCase{"AegisOnlyHotp", u"{\"entries\": [{\"type\": \"hotp\"}]}"_s,
                    u"Aegis 文件中没有受支持的 TOTP 条目。"_s},
        FailureCase{
            "AegisEncryptedVault", fixtureText("aegis_vault_encrypted.json"),
            u"这是加密的 Aegis 备份，无法直接读取。请在 Aegis 中关闭加密后重新导出（导出时不设置密码），再导入新导出的文件。"_s},
        FailureCase{
            "AegisDbAsText",
            u"{\"version\": 1, \"header\": {\"slots\": null, \"params\": null}, \"db\": \"AAAA\"}"_s,
            u"这是加密的 Aegis 备份，无法直接读取。请在 Aegis 中关闭加密后重新导出（导出时不设置密码），再导入新导出的文件。"_s},
        FailureCase{"AegisNameNotText",
                    u"{\"entries\": [{\"name\": 5, \"info\": {\"secret\": \"MFRGG\"}}]}"_s,
                    u"Aegis 条目的字段“name”类型无效，应为文本。"_s},
        FailureCase{"AegisAlgoNotText",
                    u"{\"entries\": [{\"name\": \"a\", \"info\": {\"secret\": \"MFRGG\", \"algo\": 1}}]}"_s,
                    u"Aegis 条目的字段“algo”类型无效，应为文本。"_s},
        FailureCase{"AegisTypeNotText", u"{\"entries\": [{\"type\": true}]}"_s,
                    u"Aegis 条目的字段“type”类型无效，应为文本。"_s},
        FailureCase{"UriMemberFailsTheFile", u"[{\"uri\": \"otpauth://hotp/a?secret=MFRGG\"}]"_s,
                    u"仅支持 TOTP 账户。"_s},
        FailureCase{"JsonSyntax", u"{\n  \"accounts\": [\n    {\"name\": }\n]}"_s,
                    u"JSON 格式无效：第 3 行第 14 列附近有语法错误。"_s},
        FailureCase{"JsonNumberOverflow", u"[1e999]"_s, u"JSON 格式无效：数值超出范围。"_s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Invalid entries: left out and named, the rest comes in ----

struct InvalidEntriesCase
{
    const char* name;
    QString text;
    // Holds the names after cleaning, so it also checks that control characters are gone.
    QStringList accepted; // "issuer / name" of the accounts read, in order
    // In file order, like the accepted ones, with the same "issuer / name" title that the messages
    // use.
    QStringList refused;  // "title: reason"
};

// Separate from the failures above because these texts still yield accounts, so no error is
// thrown.
class InvalidEntries : public ::testing::TestWithParam<InvalidEntriesCase>
{
};

// Both lists are compared whole, so an entry that vanishes from one without turning up in the
// other is noticed.
TEST_P(InvalidEntries, AreNamedAndTheRestIsRead)
{
    const InvalidEntriesCase& c = GetParam();
    const ImportParseResult result = parseImportText(c.text);
    QStringList accepted;
    for (const Account& account : result.accounts)
        accepted.append(account.issuer + u" / "_s + account.name);
    EXPECT_EQ(accepted, c.accepted);
    QStringList refused;
    for (const RefusedAccount& entry : result.refused)
        refused.append(entry.title + u": "_s + entry.reason);
    EXPECT_EQ(refused, c.refused);
    // Reasons are shown to the user and so mustn't repeat the secret. ABC1 and MFRGG are the
    // secrets used throughout the table.
    for (const QString& text : refused)
        EXPECT_FALSE(text.contains(u"ABC1"_s) || text.contains(u"MFRGG"_s)) << "no secret in a reason";
}

// Shared by the three formats: the same mistake must give the same reason whether it comes from
// JSON, Aegis or a URI.
const QString kBadSecret = u"密钥必须是有效的 Base32 文本。"_s;
const QString kBadPeriod = u"验证码周期必须为 1 到 86400 秒。"_s;
const QString kBadDigits = u"验证码位数必须为 6 到 10 位。"_s;

// In the first case five of seven entries are refused. The period 288230376151711744 is 2 to the
// power 58, and 18446744073709551615 doesn't fit a signed 64-bit number; both must end as a bad
// period, not wrap around or fail the file. Digits given as the text "11" are read as a number and
// then refused. A URI member with a bad period costs only its own entry, whereas one of type HOTP
// fails the file. In names, escape and bell characters vanish and a line break becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Formats, InvalidEntries,
    ::testing::Values(
        InvalidEntriesCase{
            "QuilloJson",
            u"{\"accounts\": [{\"issuer\": \"Bad\", \"name\": \"secret\", \"secret\": \"ABC1\"},"
            u" {\"issuer\": \"Good\", \"name\": \"one\", \"secret\": \"MFRGG\"},"
            u" {\"issuer\": \"Bad\", \"name\": \"period\", \"secret\": \"MFRGG\", \"period\": "
            u"288230376151711744},"
            u" {\"issuer\": \"Bad\", \"name\": \"huge\", \"secret\": \"MFRGG\", \"period\": "
            u"18446744073709551615},"
            u" {\"issuer\": \"Bad\", \"name\": \"digits\", \"secret\": \"MFRGG\", \"digits\": \"11\"},"
            u" {\"uri\": \"otpauth://totp/Bad:uri?secret=MFRGG&period=288230376151711744\"},"
            u" {\"issuer\": \"Bank\\u001b]52;c;eA==\\u0007\", \"name\": \"me\\n123 456\", \"secret\": \"MFRGG\"}]}"_s,
            {u"Good / one"_s, u"Bank]52;c;eA== / me 123 456"_s},
            {u"Bad / secret: "_s + kBadSecret, u"Bad / period: "_s + kBadPeriod,
             u"Bad / huge: "_s + kBadPeriod, u"Bad / digits: "_s + kBadDigits,
             u"Bad / uri: "_s + kBadPeriod}},
        InvalidEntriesCase{
            "Aegis",
            u"{\"entries\": [{\"name\": \"one\", \"issuer\": \"Good\", \"info\": {\"secret\": \"MFRGG\"}},"
            u" {\"name\": \"period\", \"issuer\": \"Bad\", \"info\": {\"secret\": \"MFRGG\", \"period\": 0}},"
            u" {\"name\": \"secret\", \"issuer\": \"Bad\", \"info\": {\"secret\": \"ABC1\"}},"
            u" {\"name\": \"\\u202Eme\", \"issuer\": \"Bank\", \"info\": {\"secret\": \"MFRGG\"}}]}"_s,
            {u"Good / one"_s, u"Bank / me"_s},
            {u"Bad / period: "_s + kBadPeriod, u"Bad / secret: "_s + kBadSecret}},
        InvalidEntriesCase{"OtpauthLines",
                           u"otpauth://totp/Bad:secret?secret=ABC1\n"
                           u"otpauth://totp/Good:one?secret=MFRGG\n"
                           u"otpauth://totp/Bad:digits?secret=MFRGG&digits=12\n"
                           u"otpauth://totp/Bad:period?secret=MFRGG&period=99999999999999999999\n"
                           u"otpauth://totp/Bank%0A123%20456:me%1B%5B2J?secret=MFRGG\n"_s,
                           {u"Good / one"_s, u"Bank 123 456 / me[2J"_s},
                           {u"Bad / secret: "_s + kBadSecret, u"Bad / digits: "_s + kBadDigits,
                            u"Bad / period: "_s + kBadPeriod}}),
    [](const auto& info) { return std::string(info.param.name); });

// Parameterised tests run under a name with the prefix Formats, so this plain test can share the
// suite name. The payload is put together by hand because the name holds bytes that a normal
// export wouldn't write. Its literal is split before the b, as otherwise the b would be taken as
// one more hex digit of the escape before it.
TEST(InvalidEntries, MigrationNamesComeInCleaned)
{
    // One TOTP entry: secret 0x01, name "a\x1b\u202Eb" (UTF-8), type TOTP.
    const QByteArray name("a\x1b\xE2\x80\xAE"
                          "b");
    // Each text field is a tag byte, a length byte and the bytes. The name has 6 bytes, so the
    // entry has 4 + 1 + 6 + 2 = 13. A single length byte is enough only below 128, which holds for
    // both lengths here.
    QByteArray entry = QByteArrayLiteral("\x0A\x01\x01\x12") + char(name.size()) + name + "\x30\x02";
    const QByteArray payload = QByteArrayLiteral("\x0A") + char(entry.size()) + entry;
    const ImportParseResult result =
        parseImportText(u"otpauth-migration://offline?data="_s +
                        QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding |
                                                             QByteArray::OmitTrailingEquals)));
    ASSERT_EQ(result.accounts.size(), 1);
    // The escape character and the direction mark are removed without a space in their place, so a
    // and b stand together.
    EXPECT_EQ(result.accounts[0].name, u"ab"_s);
}

// ---- Field by field ----

TEST(ImportLines, ReadsEveryOtpauthLineInOrder)
{
    const ImportParseResult result = parseImportText(fixtureText("lines_windows.txt"));
    // Stops the test when the count is wrong, since the lines below index the list. The other
    // tests of single fields do the same.
    ASSERT_EQ(result.accounts.size(), 2);
    EXPECT_EQ(result.accounts[0].issuer, u"ACME Co"_s);
    EXPECT_EQ(result.accounts[0].name, u"bob"_s);
    EXPECT_TRUE(result.accounts[0].secret == u"JBSWY3DP"_s);
    EXPECT_EQ(result.accounts[1].name, u"carol"_s);
    // The second line carries values other than the defaults, so a parser that ignored its
    // parameters would fail here.
    EXPECT_EQ(result.accounts[1].algorithm, u"SHA256"_s);
    EXPECT_EQ(result.accounts[1].digits, 8);
    EXPECT_EQ(result.accounts[1].period, 60);
}

TEST(ImportLines, ByteOrderMarkIsNotPartOfTheUri)
{
    const ImportParseResult result = parseImportText(fixtureText("lines_bom.txt"));
    ASSERT_EQ(result.accounts.size(), 1);
    EXPECT_EQ(result.accounts[0].issuer, u"Acme"_s);
    EXPECT_EQ(result.accounts[0].name, u"bom"_s);
}

TEST(ImportLines, LoneMigrationUriImportsItsAccountsWhateverTheBatch)
{
    const ImportParseResult result = parseImportText(fixtureText("migration_single.txt"));
    ASSERT_EQ(result.accounts.size(), 1);
    EXPECT_EQ(result.accounts[0].name, u"bob"_s);
    EXPECT_EQ(result.accounts[0].issuer, u"Acme"_s);
    // The payload has no account ids, so the reader makes new ones with this prefix, and the Aegis
    // export replaces them later.
    EXPECT_TRUE(result.accounts[0].id.startsWith(u"ga-"_s));
}

TEST(ImportLines, MigrationLineAmongOthersIsIgnored)
{
    const ImportParseResult result = parseImportText(fixtureText("migration_and_line.txt"));
    ASSERT_EQ(result.accounts.size(), 1);
    // The one account comes from the ordinary line. The accounts inside the migration URI aren't
    // merged in.
    EXPECT_EQ(result.accounts[0].issuer, u"Second"_s);
}

TEST(ImportAegis, ReadsTheFlatLayout)
{
    const ImportParseResult result = parseImportText(fixtureText("aegis_flat.json"));
    ASSERT_EQ(result.accounts.size(), 2);
    // A reference into the result, so the result has to outlive it.
    const Account& github = result.accounts[0];
    EXPECT_EQ(github.id, u"22222222-2222-4222-8222-222222222222"_s);
    EXPECT_EQ(github.name, u"alice"_s);
    EXPECT_EQ(github.issuer, u"GitHub"_s);
    EXPECT_TRUE(github.secret == u"JBSWY3DP"_s);
    EXPECT_EQ(github.algorithm, u"SHA256"_s);
    EXPECT_EQ(github.digits, 8);
    EXPECT_EQ(github.period, 60);

    // This entry names no type and is still read as TOTP. Missing values become SHA1, 6 digits and
    // 30 seconds, and the missing issuer becomes the placeholder for unknown.
    const Account& bare = result.accounts[1];
    EXPECT_EQ(bare.name, u"no type, no uuid"_s);
    EXPECT_EQ(bare.issuer, u"未知"_s);
    EXPECT_EQ(bare.algorithm, u"SHA1"_s);
    EXPECT_EQ(bare.digits, 6);
    EXPECT_EQ(bare.period, 30);
    // Without a uuid a new id is made. Its value can't be known in advance, so only the length of
    // a UUID text is checked.
    EXPECT_EQ(bare.id.size(), 36);
}

TEST(ImportAegis, ReadsAegisOwnPlainVault)
{
    const ImportParseResult result = parseImportText(fixtureText("aegis_vault_plain.json"));
    ASSERT_EQ(result.accounts.size(), 2);
    EXPECT_EQ(result.unsupportedCount, 2); // steam and hotp
    // The uuid from the vault is kept as the account id, so importing the same vault again can
    // match by id.
    EXPECT_EQ(result.accounts[0].id, u"3ae6f1ad-8d16-4c5b-9d2e-4f4a3e2b8c10"_s);
    EXPECT_EQ(result.accounts[0].issuer, u"Mastodon"_s);
    EXPECT_EQ(result.accounts[0].name, u"mark@example.com"_s);
    EXPECT_EQ(result.accounts[1].name, u"王小明"_s);
    // The placeholder stands in for a missing issuer while the other fields of the entry keep
    // their own values.
    EXPECT_EQ(result.accounts[1].issuer, u"未知"_s);
    EXPECT_EQ(result.accounts[1].algorithm, u"SHA512"_s);
    EXPECT_EQ(result.accounts[1].digits, 8);
    EXPECT_EQ(result.accounts[1].period, 60);
}

TEST(ImportAegis, TypeErrorOnlyForEntriesThatAreRead)
{
    // A non-text name on an entry of another type is never read.
    const ImportParseResult result =
        parseImportText(u"{\"entries\": [{\"type\": \"hotp\", \"name\": 5}, {\"name\": \"a\", \"uuid\": "
                        u"null, \"issuer\": null, "
                        "\"info\": {\"secret\": \"MFRGG\", \"algo\": null}}]}"_s);
    ASSERT_EQ(result.accounts.size(), 1);
    // The type is looked at first, so the HOTP entry is counted and its numeric name causes no
    // type error. In the second entry null counts as absent for uuid, issuer and algo, where a
    // number would fail the file.
    EXPECT_EQ(result.unsupportedCount, 1);
    EXPECT_EQ(result.accounts[0].algorithm, u"SHA1"_s);
}

TEST(ImportAccountJson, ReadsTheNativeBackup)
{
    const ImportParseResult result = parseImportText(fixtureText("native_backup.json"));
    ASSERT_EQ(result.accounts.size(), 2);
    // The id is taken over unchanged, which lets a restored backup recognise accounts that are
    // still in the vault.
    EXPECT_EQ(result.accounts[0].id, u"0f8fad5b-d9cb-469f-a165-70867728950e"_s);
    EXPECT_EQ(result.accounts[0].name, u"李雷"_s);
    EXPECT_EQ(result.accounts[0].issuer, u"Example 中文"_s);
    EXPECT_EQ(result.accounts[1].issuer, u"未知"_s); // an empty issuer is unknown here
    EXPECT_EQ(result.accounts[1].algorithm, u"SHA256"_s);
    EXPECT_EQ(result.accounts[1].digits, 8);
    EXPECT_EQ(result.accounts[1].period, 60);
}

TEST(ImportAccountJson, ReadsTheMembersOfOtherTools)
{
    const ImportParseResult result = parseImportText(fixtureText("account_list.json"));
    ASSERT_EQ(result.accounts.size(), 4);

    // An item with a uri member takes its issuer and name from that URI.
    const Account& fromUri = result.accounts[0];
    EXPECT_EQ(fromUri.issuer, u"Uri"_s);
    EXPECT_EQ(fromUri.name, u"first"_s);

    // Shows that other member names are understood as well, and that this item, having no id of
    // its own, gets a new one of UUID length.
    const Account& fromKey = result.accounts[1];
    EXPECT_EQ(fromKey.name, u"from key"_s);
    EXPECT_EQ(fromKey.issuer, u"Provider"_s);
    EXPECT_TRUE(fromKey.secret == u"MFRGG"_s);
    EXPECT_EQ(fromKey.digits, 8);
    EXPECT_EQ(fromKey.period, 45);
    EXPECT_EQ(fromKey.id.size(), 36);

    // An id in the file is kept even when it is no UUID. A number that can't be read falls back to
    // its default, unlike one that is readable but out of range, which gets the entry refused.
    const Account& spaced = result.accounts[2];
    EXPECT_EQ(spaced.id, u"kept-id"_s);
    EXPECT_EQ(spaced.name, u"spaced"_s);
    EXPECT_EQ(spaced.issuer, u"未知"_s);
    EXPECT_EQ(spaced.algorithm, u"SHA512"_s);
    EXPECT_EQ(spaced.digits, 6);  // "abc"
    EXPECT_EQ(spaced.period, 30); // 60.0 is no integer

    EXPECT_EQ(result.accounts[3].name, u"typed members are passed over"_s);
}

TEST(ImportAccountJson, KeyAndLabelAlone)
{
    // The file holds a single object with just two members, the least from which an account can be
    // made. All else has to come from the defaults.
    const ImportParseResult result = parseImportText(fixtureText("single_key_label.json"));
    ASSERT_EQ(result.accounts.size(), 1);
    const Account& account = result.accounts[0];
    EXPECT_EQ(account.name, u"only key and label"_s);
    EXPECT_EQ(account.issuer, u"未知"_s);
    EXPECT_TRUE(account.secret == u"JBFHX9CSUMMI2IFV"_s);
    EXPECT_EQ(account.algorithm, u"SHA1"_s);
    EXPECT_EQ(account.digits, 6);
    EXPECT_EQ(account.period, 30);
    EXPECT_EQ(account.id.size(), 36);
}

// Inputs that once broke a parser (found by fuzzing) or that sit at its limits: each must end in a result or
// in one of our own failures.
TEST(ImportRobustness, RegressionInputsEndInAResultOrAFormatError)
{
    // The path is a macro that must be defined for the build as a string literal.
    const QDir dir(QStringLiteral(QUILLO_FUZZ_REGRESSIONS));
    const QStringList files = dir.entryList(QDir::Files);
    // A wrong path or an empty directory would let the loop below pass without having tested
    // anything.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        // Collects the message of a failure. An exception that isn't one of our own format errors
        // is reported with the marker checked below, and that is the only outcome that fails the
        // test.
        const QString message = formatErrorOf([&] {
            // Decodes leniently on purpose: bad bytes become replacement characters, so the input
            // reaches the parser and isn't stopped at decoding as it would be by
            // decodeUtf8Strict().
            const QString text = QString::fromUtf8(bytes);
            // The file name chooses the parser. Inputs for the migration reader go to it directly,
            // so the source detection can't turn them away first.
            if (name.startsWith(u"migration"_s))
                readMigrationUri(text);
            else
                parseImportText(text);
        });
        EXPECT_FALSE(message.startsWith(u"<foreign exception>"_s))
            << name.toStdString() << ": " << message.toStdString();
    }
}

} // namespace
