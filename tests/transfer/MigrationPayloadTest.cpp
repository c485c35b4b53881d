/*
 * Pins down how otpauth-migration URIs are read into accounts and how accounts are written to such
 * URIs. The reading tests build Protobuf bytes by hand, wrap them in a URI and check either the
 * error message or the accounts, batch fields and unsupported count that come back. The writing
 * tests go the other way and read the pages back, except for one that compares exact bytes.
 * Account ids and batch ids depend on the time, so tests that check their time part pass in a
 * clock of their own. The tests share helpers but no state, and can run in any order.
 */
#include "app/transfer/MigrationPayload.h"

#include "app/common/Errors.h"
#include "tests/transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// Uses the same form as the page writer, URL-safe and without padding, so that a hand-made payload
// can be compared with a written page as a whole URI.
QString migrationUri(const QByteArray& payload)
{
    return QStringLiteral("otpauth-migration://offline?data=") +
           QString::fromLatin1(
               payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// ---- Failures: every message of the reader, each with the smallest payload that shows it ----

struct FailureCase
{
    // Becomes part of the test's name, so it must be unique in the table and consist of letters
    // and digits.
    const char* name;
    QString uri;
    QString message;
};

// Empty because the cases need no set-up; the class only ties the parameter type to TEST_P and to
// the table.
class MigrationReadFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(MigrationReadFailure, RaisesTheMessage)
{
    // GetParam is static, which is why the lambda can call it without capturing anything.
    EXPECT_EQ(formatErrorOf([] { readMigrationUri(GetParam().uri); }), GetParam().message);
}

// The bytes are Protobuf fields. A tag is the field number times 8 plus the wire type: 0x0A is
// field 1 with a length (type 2), 0x18 is field 3 as a varint (type 0), 0x3D is field 7 with type
// 5. A length byte counts the bytes after it, so adding a byte inside an entry means raising the
// entry's length too.
QString bytesUri(std::initializer_list<int> bytes) { return migrationUri(bytesOf(bytes)); }

// A known field with the wrong wire type is reported with its field number and type, an unknown
// one only when it can't be skipped. SkippedFixed64 has a tag and no value, so the type must be
// rejected before any value is read. Field numbers start again inside an entry: SecretAsVarint is
// the secret, yet gives the same message as EntryAsVarint. In TypeAsBytes, 0x32 is 6 * 8 + 2, and
// the tag alone is enough to fail.
INSTANTIATE_TEST_SUITE_P(
    Messages, MigrationReadFailure,
    ::testing::Values(
        FailureCase{"OtherScheme", u"https://example.com/?data=CgA"_s, u"Google 迁移链接无效。"_s},
        FailureCase{"OtpauthScheme", u"otpauth://totp/a?secret=AB"_s, u"Google 迁移链接无效。"_s},
        FailureCase{"NoData", u"otpauth-migration://offline"_s, u"Google 迁移链接缺少数据。"_s},
        FailureCase{"EmptyData", u"otpauth-migration://offline?data=&x=1"_s, u"Google 迁移链接缺少数据。"_s},
        FailureCase{"NotBase64", u"otpauth-migration://offline?data=Cg*A"_s,
                    u"Google 迁移数据编码无效，请重新导出二维码。"_s},
        FailureCase{"Base64OneCharTooMany", u"otpauth-migration://offline?data=CgAAA"_s,
                    u"Google 迁移数据编码无效，请重新导出二维码。"_s},
        // field 3 (varint) whose value byte promises a continuation that never comes
        FailureCase{"EndsInsideVarint", bytesUri({0x18, 0x80}), u"Protobuf 数据意外结束。"_s},
        FailureCase{"EndsAfterTag", bytesUri({0x18}), u"Protobuf 数据意外结束。"_s},
        // eleven bytes with the continuation bit
        FailureCase{"VarintTooLong",
                    bytesUri({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                    u"Protobuf 变长整数无效。"_s},
        // field 1 claims 5 bytes, 1 follows
        FailureCase{"EntryPastEnd", bytesUri({0x0A, 0x05, 0x01}), u"Protobuf 变长字段无效。"_s},
        // a length of -1 (ten-byte varint)
        FailureCase{"NegativeLength",
                    bytesUri({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                    u"Protobuf 变长字段无效。"_s},
        // inside an entry: the secret claims 9 bytes
        FailureCase{"SecretPastEnd", bytesUri({0x0A, 0x03, 0x0A, 0x09, 0x01}), u"Protobuf 变长字段无效。"_s},
        // unknown field 7, length-delimited, claims 5 bytes
        FailureCase{"SkippedPastEnd", bytesUri({0x3A, 0x05, 0x01}), u"Protobuf 数据无效。"_s},
        FailureCase{"SkippedFixed32", bytesUri({0x3D, 0x01, 0x02, 0x03, 0x04}),
                    u"不支持的 Protobuf 类型：5"_s},
        FailureCase{"SkippedFixed64", bytesUri({0x39}), u"不支持的 Protobuf 类型：1"_s},
        FailureCase{"SkippedGroup", bytesUri({0x3B}), u"不支持的 Protobuf 类型：3"_s},
        FailureCase{"EntryAsVarint", bytesUri({0x08, 0x01}), u"字段 1 的 Protobuf 类型异常：0。"_s},
        FailureCase{"BatchSizeAsBytes", bytesUri({0x1A, 0x00}), u"字段 3 的 Protobuf 类型异常：2。"_s},
        FailureCase{"BatchIdAsFixed32", bytesUri({0x2D, 0, 0, 0, 0}), u"字段 5 的 Protobuf 类型异常：5。"_s},
        FailureCase{"SecretAsVarint", bytesUri({0x0A, 0x02, 0x08, 0x01}),
                    u"字段 1 的 Protobuf 类型异常：0。"_s},
        FailureCase{"TypeAsBytes", bytesUri({0x0A, 0x04, 0x0A, 0x01, 0x41, 0x32}),
                    u"字段 6 的 Protobuf 类型异常：2。"_s},
        FailureCase{"NameNotUtf8", bytesUri({0x0A, 0x06, 0x0A, 0x01, 0x41, 0x12, 0x01, 0xFF}),
                    u"Google 迁移数据中的名称不是有效的 UTF-8 文本。"_s},
        // a good entry first: the whole URI still fails
        FailureCase{"FailsAfterGoodEntry", bytesUri({0x0A, 0x03, 0x0A, 0x01, 0x41, 0x18}),
                    u"Protobuf 数据意外结束。"_s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reading ----

// Published sample codes exported by Google Authenticator itself (the "pi@raspberrypi" account of the
// Raspberry Pi two-factor tutorial, secret 7KSQL2JTUDIS5EF65KLMRQIIGY): an independent encoder, with the
// standard alphabet, percent-escaped "+", "/" and "=", and a negative batch id written as ten bytes.
TEST(MigrationRead, ReadsCodesExportedByGoogleAuthenticator)
{
    // The data starts with 0A 35, an entry of 53 bytes, and its secret of 16 bytes becomes 26
    // Base32 characters without padding.
    const MigrationReadResult withIssuer = readMigrationUri(
        u"otpauth-migration://"
        u"offline?data=CjUKEPqlBekzoNEukL7qlsjBCDYSDnBpQHJhc3BiZXJyeXBpGgtyYXNwYmVycnlwaSABKAEwA"
        "hABGAEgACjr4JKK%2B%2F%2F%2F%2F%2F8B"_s);
    ASSERT_EQ(withIssuer.accounts.size(), 1);
    const Account& account = withIssuer.accounts.first();
    EXPECT_TRUE(account.secret == u"7KSBB4FYPKRO6PX09MUBARIYNE"_s);
    EXPECT_EQ(account.name, u"pi@raspberrypi"_s);
    EXPECT_EQ(account.issuer, u"raspberrypi"_s);
    EXPECT_EQ(account.algorithm, u"SHA1"_s);
    EXPECT_EQ(account.digits, 6);
    EXPECT_EQ(account.period, 30);
    EXPECT_EQ(withIssuer.batchSize, 1);
    EXPECT_EQ(withIssuer.batchIndex, 0);
    // The id is read as a signed number, so the sign must survive; masking it to 31 bits on
    // reading would break this.
    EXPECT_EQ(withIssuer.batchId, -1320898453);
    EXPECT_EQ(withIssuer.unsupportedCount, 0);

    // The same account without the issuer field: its entry has 40 bytes, 13 fewer, which are the
    // tag, the length and the 11 letters of "raspberrypi". The reader fills in the placeholder for
    // the missing issuer.
    const MigrationReadResult withoutIssuer = readMigrationUri(
        u"otpauth-migration://offline?data=CigKEPqlBekzoNEukL7qlsjBCDYSDnBpQHJhc3BiZXJyeXBpIAEoATACEAEYASAAKLzjp5n4%2F%2F%2F%2F%2FwE%3D"_s);
    ASSERT_EQ(withoutIssuer.accounts.size(), 1);
    EXPECT_EQ(withoutIssuer.accounts.first().issuer, u"未知"_s);
    EXPECT_EQ(withoutIssuer.accounts.first().name, u"pi@raspberrypi"_s);
}

// A payload assembled by hand, byte by byte, independently of our writer:
//   0A 1D                      field 1: entry of 29 bytes
//     0A 0A 48 65 6C 6C 6F 21 DE AD BE EF   secret "Hello!" DE AD BE EF  = Base32 JBSWY3DPEHPK3PXP
//     12 03 62 6F 62                        name "bob"
//     1A 04 41 63 6D 65                     issuer "Acme"
//     20 02   algorithm SHA256     28 02   digits 8     30 02   type TOTP
//   0A 09                      field 1: entry of 9 bytes
//     0A 03 01 02 03   secret    30 01   type HOTP    38 05   counter 5 (field 7, skipped)
//   10 01   version 1    18 02   batch size 2    20 01   batch index 1    28 AC 02   batch id 300
TEST(MigrationRead, ReadsAHandAssembledPayload)
{
    const MigrationReadResult read = readMigrationUri(
        u"otpauth-migration://offline?data=Ch0KCkhlbGxvId6tvu8SA2JvYhoEQWNtZSACKAIwAgoJCgMBAgMwATgFEAEYAiABKKwC"_s,
        ManualClock(1'700'000'000'123'456).clock());
    ASSERT_EQ(read.accounts.size(), 1);
    const Account& account = read.accounts.first();
    EXPECT_TRUE(account.secret == u"JBFHX9CSUMMI2IFV"_s);
    EXPECT_EQ(account.name, u"bob"_s);
    EXPECT_EQ(account.issuer, u"Acme"_s);
    EXPECT_EQ(account.algorithm, u"SHA256"_s);
    EXPECT_EQ(account.digits, 8);
    // No field of the hand-made entry gives a period, so the reader supplies 30.
    EXPECT_EQ(account.period, 30);
    // On failure the message shows at most 21 characters of the id: the 20 of the expected prefix
    // and one more.
    EXPECT_TRUE(account.id.startsWith(u"ga-1700000000123456-"_s)) << account.id.left(21).toStdString();
    // The HOTP entry is counted, not reported as an error, and its unknown counter field is
    // skipped on the way.
    EXPECT_EQ(read.unsupportedCount, 1);
    EXPECT_EQ(read.batchSize, 2);
    EXPECT_EQ(read.batchIndex, 1);
    // The varint AC 02 holds the low seven bits first: 0x2C is 44, plus 2 * 128 gives 300.
    EXPECT_EQ(read.batchId, 300);
}

TEST(MigrationRead, BothBase64AlphabetsGiveTheSamePayload)
{
    // 0A 0A (entry) 0A 08 00 00 FB EF BE FF FF FF (secret) 10 01 (version): its Base64 holds "+", "/" and
    // "=".
    const QByteArray payload =
        bytesOf({0x0A, 0x0A, 0x0A, 0x08, 0, 0, 0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF, 0x10, 0x01});
    const QString standard = QString::fromLatin1(payload.toBase64());
    // Makes sure that the sample really contains the characters under test. The payload has 14
    // bytes, two more than a multiple of three, hence the single "=".
    ASSERT_EQ(standard, u"CgoKCAAA++++////EAE="_s);
    QString escaped = standard;
    // The slash gets a lower-case escape so that hex digits of both cases are covered.
    escaped.replace(u"+"_s, u"%2B"_s).replace(u"/"_s, u"%2f"_s).replace(u"="_s, u"%3D"_s);

    // The last URI also has spaces in front and a newline behind, which the reader must ignore.
    const QStringList uris = {
        migrationUri(payload),                                          // URL-safe, no padding
        u"otpauth-migration://offline?data="_s + escaped,               // standard, escaped
        u"otpauth-migration://offline?data="_s + standard,              // standard, "+" read as a space first
        u"  OTPAUTH-MIGRATION://offline?data=CgoKCAAA----____EAE=\n"_s, // scheme in capitals, padding kept
    };
    for (const QString& uri : uris) {
        const MigrationReadResult read = readMigrationUri(uri);
        ASSERT_EQ(read.accounts.size(), 1) << uri.toStdString();
        // Eight bytes are 64 bits, which take 13 Base32 characters.
        EXPECT_TRUE(read.accounts.first().secret == u"AAAPX35677776"_s) << uri.toStdString();
    }
}

TEST(MigrationRead, DefaultsForMissingFields)
{
    // One entry holding only a secret: TOTP, SHA1, 6 digits, unknown name and issuer; no batch fields.
    const MigrationReadResult read = readMigrationUri(bytesUri({0x0A, 0x03, 0x0A, 0x01, 0x41}));
    ASSERT_EQ(read.accounts.size(), 1);
    EXPECT_EQ(read.accounts.first().name, u"未知"_s);
    EXPECT_EQ(read.accounts.first().issuer, u"未知"_s);
    EXPECT_EQ(read.accounts.first().algorithm, u"SHA1"_s);
    EXPECT_EQ(read.accounts.first().digits, 6);
    // A missing batch size means a single page, so it reads as 1, while index and id fall back to
    // 0.
    EXPECT_EQ(read.batchSize, 1);
    EXPECT_EQ(read.batchIndex, 0);
    EXPECT_EQ(read.batchId, 0);
}

TEST(MigrationRead, BatchSizeZeroOrNegativeCountsAsOne)
{
    // Neither payload holds an entry, so this also shows that a URI without accounts is read
    // without an error. The second value is -1 written as a ten-byte varint.
    EXPECT_EQ(readMigrationUri(bytesUri({0x18, 0x00})).batchSize, 1);
    EXPECT_EQ(readMigrationUri(bytesUri({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
                  .batchSize,
              1);
}

// One row of the mapping table. The numbers are the raw enum values in the payload, and -1 leaves
// the field out entirely, which is not the same as sending 0.
struct EntryCase
{
    const char* name;
    int algorithm; // -1: absent
    int digits;    // -1: absent
    int type;      // -1: absent
    const char* expectedAlgorithm;
    // Zero means that the entry must be counted as unsupported; expectedAlgorithm is then not
    // looked at.
    int expectedDigits; // 0: unsupported
};

class MigrationEntryFields : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(MigrationEntryFields, MapToAccountFields)
{
    const EntryCase& c = GetParam();
    // The entry starts with a one-byte secret, since without one it would count as unsupported
    // whatever the other fields say.
    QByteArray entry = bytesOf({0x0A, 0x01, 0x41});
    // Each value is written as a single byte, which is a complete varint only below 128; larger
    // values in the table would need more bytes.
    if (c.algorithm >= 0) entry += bytesOf({0x20, c.algorithm});
    if (c.digits >= 0) entry += bytesOf({0x28, c.digits});
    if (c.type >= 0) entry += bytesOf({0x30, c.type});
    // The length also fits in one byte: with all three optional fields the entry has 3 + 2 + 2 + 2
    // = 9 bytes.
    const MigrationReadResult read =
        readMigrationUri(migrationUri(bytesOf({0x0A, int(entry.size())}) + entry));
    if (c.expectedDigits == 0) {
        EXPECT_TRUE(read.accounts.isEmpty());
        EXPECT_EQ(read.unsupportedCount, 1);
        return;
    }
    ASSERT_EQ(read.accounts.size(), 1);
    EXPECT_EQ(read.accounts.first().algorithm, QString::fromLatin1(c.expectedAlgorithm));
    EXPECT_EQ(read.accounts.first().digits, c.expectedDigits);
}

// Unknown values are treated differently by field. Algorithm 9 falls back to SHA1 and digits 0 to
// 6, but a type other than 2 makes the entry unsupported. An absent type counts as TOTP while an
// explicit 0 does not, so the reader must know whether the type was present.
INSTANTIATE_TEST_SUITE_P(
    Table, MigrationEntryFields,
    ::testing::Values(EntryCase{"AllAbsent", -1, -1, -1, "SHA1", 6}, EntryCase{"Sha1", 1, 1, 2, "SHA1", 6},
                      EntryCase{"Sha256", 2, -1, -1, "SHA256", 6},
                      EntryCase{"Sha512", 3, -1, -1, "SHA512", 6}, EntryCase{"Md5", 4, -1, -1, "MD5", 6},
                      EntryCase{"UnknownAlgorithm", 9, -1, -1, "SHA1", 6},
                      EntryCase{"DigitsZero", -1, 0, -1, "SHA1", 6},
                      EntryCase{"DigitsSix", -1, 1, -1, "SHA1", 6},
                      EntryCase{"DigitsEight", -1, 2, -1, "SHA1", 8}, EntryCase{"Hotp", -1, -1, 1, "", 0},
                      EntryCase{"TypeZero", -1, -1, 0, "", 0}, EntryCase{"TypeThree", -1, -1, 3, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationRead, EntryWithoutSecretIsUnsupported)
{
    // name only; then an empty secret
    const MigrationReadResult read =
        readMigrationUri(bytesUri({0x0A, 0x03, 0x12, 0x01, 0x41, 0x0A, 0x02, 0x0A, 0x00}));
    EXPECT_TRUE(read.accounts.isEmpty());
    // A missing secret and an empty one are treated alike, and each such entry adds one to the
    // count.
    EXPECT_EQ(read.unsupportedCount, 2);
}

// Protobuf's rule for a repeated single-valued field is that the last one wins.
TEST(MigrationRead, LaterFieldOverwritesEarlier)
{
    // name "A" then name "B"; digits 8 then digits 6
    const MigrationReadResult read = readMigrationUri(
        bytesUri({0x0A, 0x0D, 0x0A, 0x01, 0x41, 0x12, 0x01, 0x41, 0x12, 0x01, 0x42, 0x28, 0x02, 0x28, 0x01}));
    ASSERT_EQ(read.accounts.size(), 1);
    EXPECT_EQ(read.accounts.first().name, u"B"_s);
    EXPECT_EQ(read.accounts.first().digits, 6);
}

TEST(MigrationRead, IdsCarryTheTimeOfEachEntryAndAHashOfTheSecret)
{
    ManualClock clock(42);
    int calls = 0;
    // Gives 1000, 1007, 1014 and so on, one step per call, so the ids reveal how often the reader
    // asks for the time.
    const Clock ticking = [&] { return 1000 + 7 * calls++; };
    // two entries with different secrets
    const MigrationReadResult read =
        readMigrationUri(bytesUri({0x0A, 0x03, 0x0A, 0x01, 0x41, 0x0A, 0x03, 0x0A, 0x01, 0x42}), ticking);
    ASSERT_EQ(read.accounts.size(), 2);
    const QStringList first = read.accounts[0].id.split(u'-');
    const QStringList second = read.accounts[1].id.split(u'-');
    // Exactly three parts also means that the hash has no minus sign, as that would split off
    // another part.
    ASSERT_EQ(first.size(), 3);
    ASSERT_EQ(second.size(), 3);
    EXPECT_EQ(first[0], u"ga"_s);
    EXPECT_EQ(first[1], u"1000"_s);
    // 1007 means one clock call per entry; a further call in between would have given 1014.
    EXPECT_EQ(second[1], u"1007"_s);
    bool ok = false;
    EXPECT_GE(first[2].toLongLong(&ok), 0);
    // Needed next to the check above, because toLongLong returns 0 for text that is not a number,
    // and 0 would pass.
    EXPECT_TRUE(ok);
    EXPECT_NE(first[2], second[2]);
    // deterministic: the same secret gives the same hash
    EXPECT_EQ(readMigrationUri(bytesUri({0x0A, 0x03, 0x0A, 0x01, 0x41}), clock.clock()).accounts[0].id,
              u"ga-42-"_s + first[2]);
}

TEST(MigrationRead, EntriesWithTheSameSecretReadInOneMicrosecondGetDifferentIds)
{
    // Both entries are identical, so their hashes are equal and only the time part can tell the
    // ids apart. With the clock at 500 the second entry gets 501.
    const MigrationReadResult read = readMigrationUri(
        bytesUri({0x0A, 0x03, 0x0A, 0x01, 0x41, 0x0A, 0x03, 0x0A, 0x01, 0x41}), ManualClock(500).clock());
    ASSERT_EQ(read.accounts.size(), 2);
    EXPECT_TRUE(read.accounts[0].id.startsWith(u"ga-500-"_s));
    EXPECT_TRUE(read.accounts[1].id.startsWith(u"ga-501-"_s));
}

// ---- Writing ----

Account account(const QString& issuer, const QString& name, const QString& secret = u"JBFHX9CSUMMI2IFV"_s,
                const QString& algorithm = u"SHA1"_s, qint64 digits = 6, qint64 period = 30)
{
    Account a;
    // The prefix differs from the "ga-" of ids made by the reader, so a round trip can show that
    // new ids were given.
    a.id = u"id-"_s + issuer + u"-"_s + name;
    a.issuer = issuer;
    a.name = name;
    a.secret = secret;
    a.algorithm = algorithm;
    a.digits = digits;
    a.period = period;
    return a;
}

// A page takes ten accounts, so 25 make pages of 10, 10 and 5, and each page repeats the batch's
// size and id.
TEST(MigrationPages, TwentyFiveAccountsMakeThreePagesOfOneBatch)
{
    QList<Account> accounts;
    for (int i = 0; i < 25; ++i)
        accounts.append(account(u"Issuer"_s, u"user"_s + QString::number(i)));
    const qint64 micros = 0x1'2345'6789'ABCDLL;
    const QList<MigrationPage> pages = buildMigrationPages(accounts, ManualClock(micros).clock());
    ASSERT_EQ(pages.size(), 3);
    const QList<int> sizes = {10, 10, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].pageIndex, i);
        EXPECT_EQ(pages[i].pageCount, 3);
        EXPECT_EQ(pages[i].accounts.size(), sizes[i]);
        EXPECT_TRUE(pages[i].uri.startsWith(u"otpauth-migration://offline?data="_s));
        const QString data = pages[i].uri.mid(u"otpauth-migration://offline?data="_s.size());
        // These characters have a meaning of their own in a URI; a bare "+", for instance, can be
        // read as a space.
        EXPECT_FALSE(data.contains(u'=') || data.contains(u'+') || data.contains(u'/'))
            << "URL-safe, unpadded";
        const MigrationReadResult read = readMigrationUri(pages[i].uri);
        EXPECT_EQ(read.batchIndex, i);
        EXPECT_EQ(read.batchSize, 3);
        // In milliseconds the time is 320255973501, more than 31 bits hold, so this checks the
        // mask as well: 280909949 remains. The id is the same for the three pages, which marks
        // them as one batch.
        EXPECT_EQ(read.batchId, (micros / 1000) & 0x7FFFFFFF);
        ASSERT_EQ(read.accounts.size(), sizes[i]);
        // Page i must begin with account 10 * i, so the pages follow the order of the list.
        EXPECT_EQ(read.accounts.first().name, u"user"_s + QString::number(10 * i));
    }
}

TEST(MigrationPages, RoundTripKeepsTheAccountsWithNewIdsAndPeriod30)
{
    // The rows hold what a round trip changes: a period of 60, a lower-case algorithm, an empty
    // issuer, and a secret with small letters, a space and padding.
    const QList<Account> accounts = {
        account(u"ACME Co"_s, u"bob@example.com"_s, u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s, u"sha256"_s, 8,
                60),
        account(u"银行"_s, u"张三"_s, u"MFRGG"_s, u"SHA512"_s, 6, 30),
        account(QString(), u"no issuer"_s, u"mfrg g==="_s),
    };
    const QList<MigrationPage> pages = buildMigrationPages(accounts, ManualClock(5'000'000).clock());
    ASSERT_EQ(pages.size(), 1);
    const MigrationReadResult read = readMigrationUri(pages.first().uri);
    ASSERT_EQ(read.accounts.size(), 3);
    EXPECT_EQ(read.batchIndex, 0);
    EXPECT_EQ(read.batchSize, 1);
    // 5000000 microseconds are 5000 milliseconds, small enough that the mask changes nothing.
    EXPECT_EQ(read.batchId, 5000);
    // Each row lists issuer, name, secret, algorithm and digits, in the order in which the loop
    // below uses them.
    const QList<QStringList> expected = {
        {u"ACME Co"_s, u"bob@example.com"_s, u"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"_s, u"SHA256"_s, u"8"_s},
        {u"银行"_s, u"张三"_s, u"MFRGG"_s, u"SHA512"_s, u"6"_s},
        {u"未知"_s, u"no issuer"_s, u"MFRGG"_s, u"SHA1"_s, u"6"_s},
    };
    for (int i = 0; i < 3; ++i) {
        const Account& a = read.accounts[i];
        EXPECT_EQ(a.issuer, expected[i][0]);
        EXPECT_EQ(a.name, expected[i][1]);
        EXPECT_TRUE(a.secret == expected[i][2]) << "account " << i;
        EXPECT_EQ(a.algorithm, expected[i][3]);
        EXPECT_EQ(QString::number(a.digits), expected[i][4]);
        // Holds for the first account too, which went in with 60: the period is not carried over.
        EXPECT_EQ(a.period, 30);
        EXPECT_TRUE(a.id.startsWith(u"ga-"_s));
        EXPECT_NE(a.id, accounts[i].id);
    }
}

TEST(MigrationPages, LeavesOutIncompatibleAccounts)
{
    // Seven digits and MD5 are both left out by the writer, although the reader accepts MD5
    // entries.
    const QList<Account> accounts = {account(u"A"_s, u"seven"_s, u"MFRGG"_s, u"SHA1"_s, 7),
                                     account(u"B"_s, u"md5"_s, u"MFRGG"_s, u"md5"_s, 6),
                                     account(u"C"_s, u"kept"_s)};
    const QList<MigrationPage> pages = buildMigrationPages(accounts);
    ASSERT_EQ(pages.size(), 1);
    // The page lists the accounts that were really written, not those that were passed in.
    ASSERT_EQ(pages.first().accounts.size(), 1);
    EXPECT_EQ(pages.first().accounts.first().name, u"kept"_s);
    // When nothing can be exported there is no page at all, rather than one without entries.
    EXPECT_TRUE(buildMigrationPages({accounts[0], accounts[1]}).isEmpty());
    EXPECT_TRUE(buildMigrationPages({}).isEmpty());
}

TEST(MigrationPages, UndecodableSecretRaisesTheBase32Message)
{
    // The Base32 alphabet has no 1. Unlike an incompatible account, which is quietly left out, a
    // secret that can't be decoded makes the whole call fail.
    EXPECT_EQ(formatErrorOf([] { buildMigrationPages({account(u"A"_s, u"a"_s, u"MF1GG"_s)}); }),
              u"Base32 密钥包含无效字符：1"_s);
}

TEST(MigrationPages, WritesTheFieldsInOrder)
{
    // One account: the exact bytes, so that field order and the varints are pinned.
    const QList<MigrationPage> pages = buildMigrationPages(
        {account(u"I"_s, u"N"_s, u"MFRGG"_s, u"SHA512"_s, 8)}, ManualClock(300'000).clock());
    ASSERT_EQ(pages.size(), 1);
    // MFRGG decodes to the three bytes "abc". The entry's length is 5 + 3 + 3 + 2 + 2 + 2 = 17, or
    // 0x11. The batch index is written even though it is 0, as 20 00, and 300000 microseconds give
    // the id 300.
    const QByteArray expected =
        bytesOf({0x0A, 0x11,                                             // entry, 17 bytes
                 0x0A, 0x03, 'a',  'b',  'c',                            // secret
                 0x12, 0x01, 'N',  0x1A, 0x01, 'I',                      // name, issuer
                 0x20, 0x03, 0x28, 0x02, 0x30, 0x02,                     // SHA512, 8 digits, TOTP
                 0x10, 0x01, 0x18, 0x01, 0x20, 0x00, 0x28, 0xAC, 0x02}); // batch: id 300
    EXPECT_EQ(pages.first().uri, migrationUri(expected));
}

} // namespace
