/*
 * Checks the gate that accounts pass before they are taken in: number limits, secret form and text
 * cleaning. Two tables drive most of it. The first sends an account through checkIncomingAccount,
 * which returns a result, and acceptIncomingAccount, which throws, and expects the same reason
 * from both. The second sends one text through direct acceptance, an otpauth URI and manual entry,
 * and expects the same cleaned text from each. The last test covers how refused accounts are
 * described to the user.
 */
#include "app/vault/AccountCheck.h"

#include "app/common/Errors.h"
#include "app/vault/ManualEntry.h"
#include "app/vault/OtpauthUri.h"

#include <QUrl>

#include <gtest/gtest.h>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace quillo {
namespace {

// An account that passes the checks as it stands, so a refusal in a test comes from the field that
// test changed.
Account valid()
{
    Account account;
    account.id = u"id-1"_s;
    account.issuer = u"Bank"_s;
    account.name = u"me"_s;
    account.secret = u"JBFHX9CSUMMI2IFV"_s;
    return account;
}

// One row sets four fields of a valid account; the name becomes the suffix of the generated test's
// name, so it has to be unique and made of letters, digits and underscores.
struct LimitCase
{
    const char* name;
    const char* secret;
    const char* algorithm;
    qint64 digits;
    qint64 period;
    const char* fault; // nullptr: accepted
};

class IncomingLimits : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(IncomingLimits, AcceptOrRefuseWithTheReason)
{
    const LimitCase& c = GetParam();
    Account account = valid();
    account.secret = QString::fromUtf8(c.secret);
    account.algorithm = QString::fromUtf8(c.algorithm);
    account.digits = c.digits;
    account.period = c.period;
    const AccountCheck check = checkIncomingAccount(account);
    // An accepted row ends here: the numbers must come back as given, not clamped into range. The
    // fault is streamed so that an unexpected refusal shows its reason.
    if (!c.fault) {
        ASSERT_TRUE(check.account.has_value()) << check.fault.toStdString();
        EXPECT_EQ(check.account->digits, c.digits);
        EXPECT_EQ(check.account->period, c.period);
        return;
    }
    EXPECT_FALSE(check.account.has_value());
    EXPECT_EQ(check.fault, QString::fromUtf8(c.fault));
    // The empty-secret row has to skip this, because QString::contains is true for an empty text
    // and the check would fail for no reason.
    if (!account.secret.isEmpty()) {
        EXPECT_FALSE(check.fault.contains(account.secret)) << "a fault never names the secret";
    }
    // The throwing form must refuse the same account with the same words; returning at all is the
    // failure.
    try {
        acceptIncomingAccount(account);
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
        EXPECT_EQ(error.message(), QString::fromUtf8(c.fault));
    }
}

constexpr const char* kDigits = "验证码位数必须为 6 到 10 位。";
constexpr const char* kPeriod = "验证码周期必须为 1 到 86400 秒。";
constexpr const char* kSecret = "密钥必须是有效的 Base32 文本。";
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// The rows stand on both sides of each limit: 86'400 seconds passes and 86'401 fails, 10 digits
// pass and 11 fail. The huge values must be refused like any other number out of range. In
// secrets, spaces and lower case are tolerated but a dash is not, and "JBSWY3D0" fails because
// Base32 has no 0. Algorithm names may be lower case, yet "SHA-256" with its dash is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingLimits,
    ::testing::Values(LimitCase{"common", "JBFHX9CSUMMI2IFV", "SHA1", 6, 30, nullptr},
                      LimitCase{"lower_case_spaced_secret", "jbsw y3dp", "sha256", 8, 60, nullptr},
                      LimitCase{"longest_code_and_period", "JBSWY3DP", "SHA512", 10, 86'400, nullptr},
                      LimitCase{"md5_one_second", "JBSWY3DP", "MD5", 7, 1, nullptr},
                      LimitCase{"period_2_pow_58", "JBSWY3DP", "SHA1", 6, qint64(1) << 58, kPeriod},
                      LimitCase{"period_2_pow_57", "JBSWY3DP", "SHA1", 6, qint64(1) << 57, kPeriod},
                      LimitCase{"period_a_day_and_a_second", "JBSWY3DP", "SHA1", 6, 86'401, kPeriod},
                      LimitCase{"period_0", "JBSWY3DP", "SHA1", 6, 0, kPeriod},
                      LimitCase{"period_negative", "JBSWY3DP", "SHA1", 6, -30, kPeriod},
                      LimitCase{"digits_5", "JBSWY3DP", "SHA1", 5, 30, kDigits},
                      LimitCase{"digits_11", "JBSWY3DP", "SHA1", 11, 30, kDigits},
                      LimitCase{"digits_max", "JBSWY3DP", "SHA1", kMax, 30, kDigits},
                      LimitCase{"secret_not_base32", "JBSWY3D0", "SHA1", 6, 30, kSecret},
                      LimitCase{"secret_with_a_dash", "JBSW-Y3DP", "SHA1", 6, 30, kSecret},
                      LimitCase{"secret_empty", "", "SHA1", 6, 30, kSecret},
                      LimitCase{"unknown_algorithm", "JBSWY3DP", "SHA-256", 6, 30, "不支持的算法。"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted account carries the secret in its normal form, so "jbsw y3dp" comes out as
// "JBSWY3DP"; callers must use the returned account, not the one they passed in.
TEST(IncomingCheck, NormalisesTheSecret)
{
    Account account = valid();
    account.secret = u"jbsw y3dp"_s;
    EXPECT_EQ(acceptIncomingAccount(account).secret, u"JBSWY3DP"_s);
}

struct NameCase
{
    const char* name;
    QString text;
    QString cleaned;
};

class HostileNames : public ::testing::TestWithParam<NameCase>
{
};

// Cleaning is tested alone first, then through each route, so a failure shows whether the cleaner
// or a route that skips it is at fault.
TEST_P(HostileNames, AreCleanedOnEveryWayIn)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(cleanAccountText(c.text), c.cleaned);

    Account account = valid();
    account.issuer = c.text;
    account.name = c.text;
    const Account accepted = acceptIncomingAccount(account);
    EXPECT_EQ(accepted.issuer, c.cleaned);
    EXPECT_EQ(accepted.name, c.cleaned);

    // The same through a URI (percent-encoded, as a QR code carries it) and a typed-in entry.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(c.text));
    // The same encoded text serves as label and as issuer parameter. The expected value is trimmed
    // here and for manual entry, while direct acceptance above is compared untrimmed.
    const Account fromUri =
        parseOtpauthUri(u"otpauth://totp/"_s + encoded + u"?secret=JBSWY3DP&issuer="_s + encoded);
    EXPECT_EQ(fromUri.issuer, c.cleaned.trimmed());
    const Account typed = accountFromManualEntry(c.text, c.text + u"x"_s, u"JBSWY3DP"_s);
    EXPECT_EQ(typed.issuer, c.cleaned.trimmed());
    // A check independent of the expected texts: no C0 control, no DEL or C1 control (0x7F to
    // 0x9F) and no right-to-left override may remain. It also covers the two names, which are not
    // compared with an exact value above.
    for (const QString& text : {fromUri.issuer, fromUri.name, typed.issuer, typed.name})
        for (const QChar ch : text)
            EXPECT_TRUE(ch.unicode() >= 0x20 && (ch.unicode() < 0x7F || ch.unicode() > 0x9F) &&
                        ch.unicode() != 0x202E)
                << c.name;
}

// Line feed, carriage return, tab and U+2028 each become one space, so "\r\t" leaves two. Other
// controls and the direction marks vanish without a space. U+200D must stay, since joined emoji
// fall apart without it, and Arabic letters stay although direction marks go.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileNames,
    ::testing::Values(
        NameCase{"escape_sequence", u"Bank\x1b[2J\x1b[31mred"_s, u"Bank[2J[31mred"_s},
        NameCase{"osc52_clipboard_write", u"Bank\x1b]52;c;cm0gLXJmIH4=\x07"_s, u"Bank]52;c;cm0gLXJmIH4="_s},
        NameCase{"fake_line", u"Bank\n123 456  29秒  PayPal / me"_s, u"Bank 123 456  29秒  PayPal / me"_s},
        NameCase{"carriage_return_and_tab", u"Bank\r\tme"_s, u"Bank  me"_s},
        NameCase{"c1_csi", u"Bank\u009b2Jx"_s, u"Bank2Jx"_s}, NameCase{"delete", u"Ba\x7fnk"_s, u"Bank"_s},
        NameCase{"right_to_left_override", u"Bank\u202Egpj.exe"_s, u"Bankgpj.exe"_s},
        NameCase{"isolates_and_marks", u"\u2066a\u2067b\u2068c\u2069\u200Ed\u200Fe\u061Cf\u202Ag\u202Bh"_s,
                 u"abcdefgh"_s},
        NameCase{"line_separator", u"a\u2028b"_s, u"a b"_s},
        NameCase{"chinese_kept", u"招商银行 张三"_s, u"招商银行 张三"_s},
        NameCase{"emoji_zwj_kept", u"👨\u200D👩\u200D👧 family 🏳️\u200D🌈"_s,
                 u"👨\u200D👩\u200D👧 family 🏳️\u200D🌈"_s},
        NameCase{"arabic_kept", u"بنك"_s, u"بنك"_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IncomingCheck, RefusedEntriesAreNamedBrieflyWithoutTheirSecret)
{
    Account account = valid();
    account.issuer = u"Bank\x1b]52;c;x\x07"_s;
    account.name = QString(200, u'n');
    const QString title = refusedAccountTitle(account);
    EXPECT_TRUE(title.startsWith(u"Bank]52;c;x / nnn"_s)) << title.toStdString();
    // The cleaned issuer takes 11 characters and the separator 3, which leaves 50 of the 64 for a
    // name of 200, so the title has to be cut.
    EXPECT_EQ(title.size(), 64);

    QList<RefusedAccount> many;
    for (int i = 0; i < 12; ++i)
        many.append({u"A"_s + QString::number(i), u"密钥必须是有效的 Base32 文本。"_s});
    // With 12 refusals the list stops before A10 and ends with the full count. The reason's
    // closing full stop is dropped inside the brackets.
    const QString text = refusedAccountsText(many);
    EXPECT_TRUE(text.startsWith(u"A0（密钥必须是有效的 Base32 文本）、A1（"_s)) << text.toStdString();
    EXPECT_FALSE(text.contains(u"A10"_s));
    EXPECT_TRUE(text.endsWith(u"等 12 个"_s)) << text.toStdString();
}

} // namespace
} // namespace quillo
