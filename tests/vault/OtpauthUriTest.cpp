/*
 * Pins down how otpauth URIs are read into accounts and written back. A table drives
 * parseOtpauthUri, each row holding a URI with either the expected account or the exact
 * FormatError message. The formatter is then checked against literal URIs, and a final test sends
 * an account through both directions. The expected texts matter to the character, because label
 * and query follow different rules for spaces and "+".
 */
#include "app/vault/OtpauthUri.h"

#include "app/common/Errors.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

const char* const kNotUri = "二维码内容不是有效的 URI。";
const char* const kScheme = "二维码协议无效。";
const char* const kTotpOnly = "仅支持 TOTP 账户。";
const char* const kLabel = "账户标签无效。";
const char* const kNoSecret = "未找到密钥。";
const char* const kBadSecret = "密钥必须是有效的 Base32 文本。";
const char* const kDigits = "验证码位数必须为 6 到 10 位。";
const char* const kPeriod = "验证码周期必须为 1 到 86400 秒。";

struct ParseCase
{
    const char* uri;
    const char* error = nullptr; // the message, or null when the URI parses
    const char* issuer = "";
    const char* name = "";
    const char* secret = "JBSWY3DP";
    const char* algorithm = "SHA1";
    qint64 digits = 6;
    qint64 period = 30;
};

ParseCase ok(const char* uri, const char* issuer, const char* name)
{
    // Only the URI is given, so the other members take their defaults: no error, "JBSWY3DP", SHA1,
    // 6 digits and 30 seconds. A row built by ok() alone therefore also checks those defaults.
    ParseCase c{uri};
    c.issuer = issuer;
    c.name = name;
    return c;
}
ParseCase fails(const char* uri, const char* error)
{
    ParseCase c{uri};
    c.error = error;
    return c;
}
// Takes the case by value and returns the changed copy, so it can wrap ok() inside the table.
// Issuer and name stay as ok() set them.
ParseCase with(ParseCase c, const char* secret, const char* algorithm, qint64 digits, qint64 period)
{
    c.secret = secret;
    c.algorithm = algorithm;
    c.digits = digits;
    c.period = period;
    return c;
}

class ParseOtpauthTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseOtpauthTest, Parses)
{
    const ParseCase& c = GetParam();
    const QString uri = QString::fromUtf8(c.uri);
    if (c.error) {
        try {
            parseOtpauthUri(uri);
            // FAIL() records a fatal failure and returns, so a URI that parses by mistake can't
            // slip through as a pass. An exception of another type leaves the body, and GoogleTest
            // reports that as a failure too.
            FAIL() << "no failure for " << c.uri;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.error)) << c.uri;
        }
        return;
    }
    const Account a = parseOtpauthUri(uri);
    EXPECT_EQ(a.issuer, QString::fromUtf8(c.issuer)) << c.uri;
    EXPECT_EQ(a.name, QString::fromUtf8(c.name)) << c.uri;
    // EXPECT_TRUE reports the expression and not the two values, so a mismatch doesn't print the
    // secret itself, though the URI added to the message still holds one.
    EXPECT_TRUE(a.secret == QString::fromUtf8(c.secret)) << c.uri;
    EXPECT_EQ(a.algorithm, QString::fromUtf8(c.algorithm)) << c.uri;
    // Text that is no number falls back to the default: digits=abc gives 6 and period=x1 gives 30.
    // A number out of range is refused instead, even 99999999999999999999, which doesn't fit in
    // qint64. With digits=-3 and period=0 together the digits message is expected, so digits are
    // checked first.
    EXPECT_EQ(a.digits, c.digits) << c.uri;
    EXPECT_EQ(a.period, c.period) << c.uri;
    EXPECT_EQ(a.id.size(), 36);
}

// The label is the last non-empty path segment, split at its first colon: "Acme:bob:home" yields
// the name "bob:home". Both halves are trimmed and an empty one becomes "Unknown", but without a
// colon the whole label is the name, spaces kept. A non-blank issuer parameter overrides the
// label's issuer. In the query "+" means a space, so "secret=+%20" counts as no secret, whereas
// "%09" is a tab and makes the secret invalid. A malformed escape or a non-UTF-8 byte refuses the
// whole URI.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOtpauthTest,
    ::testing::Values(
        ok("otpauth://totp/Acme:bob?secret=JBSWY3DP", "Acme", "bob"),
        ok("OTPAUTH://TOTP/Acme:bob?secret=JBSWY3DP", "Acme", "bob"),              // capitals
        ok("  \t\uFEFFotpauth://totp/Acme:bob?secret=JBSWY3DP\n ", "Acme", "bob"), // trimmed
        with(ok("otpauth://totp/Acme:bob?secret=jbsw%20y3dp+ehpk", "Acme", "bob"), "JBSWY3DPEHPK", "SHA1", 6,
             30),
        with(ok("otpauth://totp/Acme:bob?secret=JBSWY3DP%3D%3D&algorithm=sha256&digits=8&period=60", "Acme",
                "bob"),
             "JBSWY3DP==", "SHA256", 8, 60),
        with(ok("otpauth://totp/A:b?secret=JBSWY3DP&digits=abc&period=x1", "A", "b"), "JBSWY3DP", "SHA1", 6,
             30),
        with(ok("otpauth://totp/A:b?secret=JBSWY3DP&digits=10&period=86400&algorithm=md5", "A", "b"),
             "JBSWY3DP", "MD5", 10, 86400),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&digits=-3&period=0&algorithm=md5", kDigits),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&period=0", kPeriod),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&period=288230376151711744", kPeriod),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&period=99999999999999999999", kPeriod),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&period=-99999999999999999999", kPeriod),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&digits=5", kDigits),
        fails("otpauth://totp/A:b?secret=JBSWY3DP&algorithm=SHA-256", "不支持的算法。"),
        ok("otpauth://totp/Acme:bob:home?secret=JBSWY3DP&issuer=%20Other%20", "Other", "bob:home"),
        ok("otpauth://totp/Acme:bob?secret=JBSWY3DP&issuer=+", "Acme", "bob"), // blank issuer ignored
        ok("otpauth://totp/Acme:bob?secret=JBSWY3DP&issuer=ACME+Co", "ACME Co", "bob"), // "+" is a space
        ok("otpauth://totp/a/b/Acme:bob?secret=JBSWY3DP", "Acme", "bob"),               // last segment
        ok("otpauth://totp/Acme:bob/?secret=JBSWY3DP", "Acme", "bob"), // empty segment skipped
        ok("otpauth://totp/:bob?secret=JBSWY3DP", "Unknown", "bob"),
        ok("otpauth://totp/Acme:?secret=JBSWY3DP", "Acme", "Unknown"),
        ok("otpauth://totp/%20bob%20?secret=JBSWY3DP", "Unknown", " bob "), // no colon: untrimmed
        ok("otpauth://totp/%20Acme%20:%20bob%20?secret=JBSWY3DP", "Acme", "bob"),
        ok("otpauth://totp/ACME%20Co:a+b@x.com?secret=JBSWY3DP", "ACME Co",
           "a+b@x.com"), // "+" kept in the path
        ok("otpauth://totp/%E5%BE%AE%E4%BF%A1:%E5%BC%A0%E4%B8%89?secret=JBSWY3DP", "微信", "张三"),
        ok("otpauth://totp/微信:张三?secret=JBSWY3DP&issuer=%E8%85%BE%E8%AE%AF", "腾讯",
           "张三"),                                                                    // raw non-ASCII
        ok("otpauth://totp/Acme:bob?secret=AAAA&secret=JBSWY3DP#frag", "Acme", "bob"), // last value counts
        ok("otpauth://totp:443/Acme:bob?secret=JBSWY3DP", "Acme", "bob"),
        ok("otpauth://totp/Acme:bob?Secret=X&secret=JBSWY3DP&x=%41", "Acme", "bob"), // names are exact
        fails("otpauth://hotp/Acme:bob?secret=JBSWY3DP", kTotpOnly),
        fails("otpauth://TOTPX/Acme:bob?secret=JBSWY3DP", kTotpOnly),
        fails("otpauth:totp/Acme:bob?secret=JBSWY3DP", kTotpOnly), // no host
        fails("https://totp/Acme:bob?secret=JBSWY3DP", kScheme),
        fails("otpauth-migration://offline?data=abc", kScheme), fails("just some text", kScheme),
        fails("", kScheme), fails("otpauth://totp?secret=JBSWY3DP", kLabel),
        fails("otpauth://totp/?secret=JBSWY3DP", kLabel), fails("otpauth://totp///?secret=JBSWY3DP", kLabel),
        fails("otpauth://totp/Acme:bob", kNoSecret), fails("otpauth://totp/Acme:bob?secret=", kNoSecret),
        fails("otpauth://totp/Acme:bob?secret=+%20", kNoSecret),
        fails("otpauth://totp/Acme:bob?SECRET=JBSWY3DP", kNoSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3D0", kBadSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3D1", kBadSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3D8", kBadSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3D9", kBadSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSW%09Y3DP", kBadSecret), // a tab stays
        fails("otpauth://totp/Acme:bob?secret=JBSW-Y3DP", kBadSecret),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3DP%zz", kNotUri), // bad escape
        fails("otpauth://totp/Acme%:bob?secret=JBSWY3DP", kNotUri),
        fails("otpauth://totp/Acme:bob?secret=JBSWY3DP%", kNotUri),
        fails("otpauth://totp/%FF:bob?secret=JBSWY3DP", kNotUri), // not UTF-8
        fails("otpauth://totp:port/Acme:bob?secret=JBSWY3DP", kNotUri),
        fails("otpauth://[::1/Acme:bob?secret=JBSWY3DP", kNotUri),
        fails("1otpauth://totp/Acme:bob?secret=JBSWY3DP", kNotUri), // bad scheme
        fails("://totp/Acme:bob?secret=JBSWY3DP", kNotUri)));

TEST(FormatOtpauthUri, EncodesPathAndForm)
{
    // Algorithm, digits and period are left unset here, so the expected SHA1, 6 and 30 come from a
    // default Account. The secret is normalised on the way out: "jbsw y3dp" is written as
    // "JBSWY3DP".
    Account a;
    a.issuer = QStringLiteral("ACME Co");
    a.name = QStringLiteral("bob");
    a.secret = QStringLiteral("jbsw y3dp");
    EXPECT_EQ(
        formatOtpauthUri(a),
        QStringLiteral(
            "otpauth://totp/ACME%20Co:bob?secret=JBSWY3DP&issuer=ACME+Co&algorithm=SHA1&digits=6&period=30"));

    // Without an issuer both the "issuer:" prefix of the label and the issuer parameter are left
    // out, rather than written empty.
    a.issuer = QString();
    // "+" and "@" stay as they are in the path, while "/", "?", "#" and "%" must be escaped: raw,
    // they would start a new segment, the query, the fragment or an escape.
    a.name = QStringLiteral("a+b@x.com/1?#%");
    a.algorithm = QStringLiteral("sha512");
    a.digits = 8;
    a.period = 60;
    EXPECT_EQ(
        formatOtpauthUri(a),
        QStringLiteral(
            "otpauth://totp/a+b@x.com%2F1%3F%23%25?secret=JBSWY3DP&algorithm=SHA512&digits=8&period=60"));

    // The marks in this issuer stay raw in both places. Only the space differs, "%20" in the path
    // and "+" in the query.
    a.issuer = QString::fromUtf8("微信 (China)*!~'._-");
    a.name = QStringLiteral("x");
    a.algorithm = QStringLiteral("SHA1");
    a.digits = 6;
    a.period = 30;
    EXPECT_EQ(
        formatOtpauthUri(a),
        QString::fromUtf8("otpauth://totp/%E5%BE%AE%E4%BF%A1%20(China)*!~'._-:x?secret=JBSWY3DP"
                          "&issuer=%E5%BE%AE%E4%BF%A1+(China)*!~'._-&algorithm=SHA1&digits=6&period=30"));
}

TEST(FormatOtpauthUri, RoundTripsThroughTheParser)
{
    Account a;
    // An unescaped "&" would cut the issuer parameter short, and the closing "%" would be a broken
    // escape.
    a.issuer = QString::fromUtf8("Grüße & Co 100%");
    // The "/" has to travel as "%2F", or the parser would take "home" as the last segment and lose
    // the rest of the name.
    a.name = QString::fromUtf8("张三+bob@example.com/home");
    a.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    // Algorithm, digits and period all differ from the parser's defaults, so a parameter lost on
    // the way shows up as SHA1, 6 or 30. The id is not compared, since the URI doesn't carry it.
    a.algorithm = QStringLiteral("SHA256");
    a.digits = 8;
    a.period = 45;
    const Account b = parseOtpauthUri(formatOtpauthUri(a));
    EXPECT_EQ(b.issuer, a.issuer);
    EXPECT_EQ(b.name, a.name);
    EXPECT_TRUE(b.secret == a.secret);
    EXPECT_EQ(b.algorithm, a.algorithm);
    EXPECT_EQ(b.digits, a.digits);
    EXPECT_EQ(b.period, a.period);
}

} // namespace
