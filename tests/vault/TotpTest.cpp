/*
 * Checks the one-time codes and their countdown against published vectors, an independent HMAC
 * calculation and hand-worked times. Each test fixes the time with a ManualClock, so results do
 * not depend on when it runs. generateCode raises FormatError for settings it cannot use, while
 * codeForAccount answers the same settings with an empty optional, and both ways are tested. The
 * remaining tests cover secondsRemaining, groupCode and use from several threads.
 */
#include "app/vault/Totp.h"

#include "app/common/Errors.h"
#include "app/vault/Base32.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <thread>

using namespace quillo;

namespace {

// ManualClock counts in microseconds. The ManualClock itself is a temporary, so the Clock it hands
// out has to work after it is gone.
Clock atSeconds(qint64 seconds) { return ManualClock(seconds * 1'000'000).clock(); }

// RFC 6238, appendix B: 8 digits, period 30, one seed per hash.
struct RfcVector
{
    qint64 time;
    const char* algorithm;
    const char* code;
};

// The seed is as long as the output of the hash: 20 bytes for SHA-1, 20 + 12 = 32 for SHA-256 and
// 3 * 20 + 4 = 64 for SHA-512. Using the 20-byte seed throughout would not give the listed codes.
// Any other name gets the SHA-1 seed.
QString rfcSecret(const QString& algorithm)
{
    const QByteArray seed20 = QByteArrayLiteral("12345678901234567890");
    if (algorithm == QLatin1String("SHA256")) return base32Encode(seed20 + seed20.left(12));
    if (algorithm == QLatin1String("SHA512")) return base32Encode(seed20 + seed20 + seed20 + seed20.left(4));
    return base32Encode(seed20);
}

class RfcVectorTest : public ::testing::TestWithParam<RfcVector>
{
};

TEST_P(RfcVectorTest, GivesTheListedCode)
{
    const RfcVector& v = GetParam();
    const QString algorithm = QString::fromLatin1(v.algorithm);
    EXPECT_EQ(generateCode(atSeconds(v.time), rfcSecret(algorithm), 30, 8, algorithm), QLatin1String(v.code))
        << v.time << " " << v.algorithm;
}

// 1111111109 and 1111111111 lie on both sides of a step: 1111111110 / 30 is 37037037, so the first
// has counter 37037036 and the second 37037037. 20000000000 no longer fits into 32 bits, which
// catches a narrowed time.
INSTANTIATE_TEST_SUITE_P(
    AppendixB, RfcVectorTest,
    ::testing::Values(
        RfcVector{59, "SHA1", "94287082"}, RfcVector{59, "SHA256", "46119246"},
        RfcVector{59, "SHA512", "90693936"}, RfcVector{1111111109, "SHA1", "07081804"},
        RfcVector{1111111109, "SHA256", "68084774"}, RfcVector{1111111109, "SHA512", "25091201"},
        RfcVector{1111111111, "SHA1", "14050471"}, RfcVector{1111111111, "SHA256", "67062674"},
        RfcVector{1111111111, "SHA512", "99943326"}, RfcVector{1234567890, "SHA1", "89005924"},
        RfcVector{1234567890, "SHA256", "91819424"}, RfcVector{1234567890, "SHA512", "93441116"},
        RfcVector{2000000000, "SHA1", "69279037"}, RfcVector{2000000000, "SHA256", "90698825"},
        RfcVector{2000000000, "SHA512", "38618901"}, RfcVector{20000000000, "SHA1", "65353130"},
        RfcVector{20000000000, "SHA256", "77737706"}, RfcVector{20000000000, "SHA512", "47863826"}));

// Gives the codes of the SHA1 rows above, such as 94287082 at 59 s, so their values can be used
// again below.
const QString kSha1Secret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

TEST(GenerateCode, DigitsAndLeadingZeros)
{
    // At 1111111109 the 8-digit SHA-1 code is 07081804: the 31-bit number ends in ...07081804.
    EXPECT_EQ(generateCode(atSeconds(1111111109), kSha1Secret, 30, 6), QStringLiteral("081804"));
    EXPECT_EQ(generateCode(atSeconds(1111111109), kSha1Secret, 30, 8), QStringLiteral("07081804"));
    // Fewer digits keep the end of the number, not its start: 7 digits drop the leading 0 and 6
    // drop the 7 as well, but keep the 0 that follows it.
    EXPECT_EQ(generateCode(atSeconds(1111111109), kSha1Secret, 30, 7), QStringLiteral("7081804"));
    // Below 1 there is no code: a 6-digit code for a 0-digit account is one the service never accepts.
    EXPECT_THROW(generateCode(atSeconds(1111111109), kSha1Secret, 30, 0), FormatError);
    EXPECT_THROW(generateCode(atSeconds(1111111109), kSha1Secret, 30, -3), FormatError);
    // 10 digits: the 31-bit number itself, padded.
    const QString ten = generateCode(atSeconds(1111111109), kSha1Secret, 30, 10);
    EXPECT_EQ(ten.size(), 10);
    EXPECT_TRUE(ten.endsWith(QStringLiteral("07081804")));
    // The top bit is masked off, so the largest number is 2147483647. That has ten digits, which
    // is why more than 10 could only add zeros.
    EXPECT_LE(ten.toLongLong(), 0x7FFFFFFFLL);
}

TEST(GenerateCode, SecretIsUpperCasedAndAlgorithmMapped)
{
    const Clock clock = atSeconds(59);
    EXPECT_EQ(generateCode(clock, kSha1Secret.toLower(), 30, 8), QStringLiteral("94287082"));
    const QString sha512Secret = rfcSecret(QStringLiteral("SHA512"));
    EXPECT_EQ(generateCode(clock, sha512Secret, 30, 8, QStringLiteral("sha512")), QStringLiteral("90693936"));
    EXPECT_EQ(algorithmFromText(QStringLiteral("sha256")), Algorithm::SHA256);
    EXPECT_EQ(algorithmFromText(QStringLiteral("md5")), Algorithm::MD5);
    // Only letter case is forgiven, not spelling: the hyphenated name is unknown and is not mapped
    // to SHA256.
    EXPECT_EQ(algorithmFromText(QStringLiteral("SHA-256")), std::nullopt);
    // Non-ASCII text that upper-cases into the alphabet: U+0131 (dotless i) becomes I, U+017F (long s) S.
    EXPECT_EQ(generateCode(clock, QString(kSha1Secret).replace(QLatin1Char('S'), QChar(0x017F)), 30, 8),
              QStringLiteral("94287082"));
}

TEST(GenerateCode, PeriodChangesTheCounter)
{
    // Period 60 at 119 s is counter 1, the same as period 30 at 30..59 s.
    EXPECT_EQ(generateCode(atSeconds(119), kSha1Secret, 60, 8),
              generateCode(atSeconds(59), kSha1Secret, 30, 8));
    // Sub-second clock values count whole seconds only.
    EXPECT_EQ(generateCode(ManualClock(59'999'999).clock(), kSha1Secret, 30, 8), QStringLiteral("94287082"));
}

TEST(GenerateCode, LongSecretsAndEmptySecrets)
{
    // HMAC with SHA-1 first hashes a key longer than its 64-byte block, so 300 bytes also take
    // that path. As Base32 the key is 480 characters long.
    const QString longSecret = base32Encode(QByteArray(300, 'k')); // longer than any stack buffer
    EXPECT_EQ(generateCode(atSeconds(59), longSecret).size(), 6);
    EXPECT_EQ(generateCode(atSeconds(59), QString()).size(), 6); // empty key is a key
}

struct UncomputableCase
{
    const char* secret;
    qint64 period;
    qint64 digits;
    const char* message;
};

class UncomputableTest : public ::testing::TestWithParam<UncomputableCase>
{
};

// Puts the same settings through both entry points: generateCode has to explain itself with the
// exact message, and codeForAccount has to swallow that error and return nothing.
TEST_P(UncomputableTest, RaisesAndCodeForAccountIsAbsent)
{
    const UncomputableCase& c = GetParam();
    const Clock clock = atSeconds(1'700'000'000);
    try {
        generateCode(clock, QString::fromUtf8(c.secret), c.period, c.digits);
        // Reached only if nothing was thrown. FAIL() leaves the test, so the second half is not
        // run on settings that were wrongly accepted.
        FAIL() << "no failure";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
    }
    Account account;
    account.secret = QString::fromUtf8(c.secret);
    account.period = c.period;
    account.digits = c.digits;
    EXPECT_FALSE(codeForAccount(clock, account).has_value());
}

// Each row has one fault. A space is not skipped, and 0 is not in the Base32 alphabet, which has
// only 2 to 7 as digits. A period of 0 would otherwise be a division by zero. The largest qint64
// would become -1 if cut down to an int, and would then no longer be reported as too many digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, UncomputableTest,
    ::testing::Values(UncomputableCase{"JBSW Y3DP", 30, 6, "Invalid Base32 characters"},
                      UncomputableCase{"JBSWY3D0", 30, 6, "Invalid Base32 characters"},
                      UncomputableCase{"JBSWY3DP", 0, 6, "验证码周期必须至少为 1 秒。"},
                      UncomputableCase{"JBSWY3DP", -30, 6, "验证码周期必须至少为 1 秒。"},
                      UncomputableCase{"JBSWY3DP", 30, 11, "验证码位数不能超过 10 位。"},
                      UncomputableCase{"JBSWY3DP", 30, std::numeric_limits<qint64>::max(),
                                       "验证码位数不能超过 10 位。"}));

TEST(CodeForAccount, GivesTheCode)
{
    Account account;
    account.secret = kSha1Secret;
    account.digits = 8;
    // An empty optional is unequal to any string, so this also checks that there is a code.
    EXPECT_EQ(codeForAccount(atSeconds(59), account), QStringLiteral("94287082"));
}

// A plain one-shot HMAC, to check codes for many different secrets (more than the generator keeps keyed).
QString referenceCode(const QByteArray& key, quint64 counter)
{
    // The counter goes in as eight bytes, highest first: counter 1 is seven zero bytes and then
    // 01. The loop fills from the end because it takes the lowest byte off first.
    unsigned char message[8];
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[i] = static_cast<unsigned char>(counter & 0xFF);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), int(key.size()), message, sizeof message, mac, &length);
    // The low four bits of the last byte give 0 to 15, so the four bytes read from there end at
    // index 18 at most, within the 20 bytes of a SHA-1 result.
    const unsigned offset = mac[length - 1] & 0x0F;
    const quint32 number = (quint32(mac[offset] & 0x7F) << 24) | (quint32(mac[offset + 1]) << 16) |
                           (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    // The padding matters: a remainder of 81804 has to come out as 081804.
    return QStringLiteral("%1").arg(number % 1000000, 6, 10, QLatin1Char('0'));
}

TEST(GenerateCode, ManyDifferentSecrets)
{
    int mismatches = 0;
    // The second pass meets each key again after 699 others, so a key that was dropped and set up
    // anew must give the same right codes as before.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 700; ++i) {
            // Varies content and length together: i = 1 gives 7919 four times, cut to 11
            // characters, 79197919791. For i = 0 the text has only four characters, and left()
            // returns it whole.
            const QByteArray key = QByteArray::number(i * 7919).repeated(4).left(10 + i % 30);
            // 31 seconds per key move the counter on as well, so a code left over from the
            // previous key would rarely fit.
            const qint64 seconds = 1'700'000'000 + i * 31 + pass;
            if (generateCode(atSeconds(seconds), base32Encode(key)) !=
                referenceCode(key, quint64(seconds / 30)))
                ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(GenerateCode, WorksFromManyThreads)
{
    const QString expected = generateCode(atSeconds(59), kSha1Secret, 30, 8);
    std::vector<std::thread> threads;
    // The threads count mismatches in an atomic and the check is made once after the join, when no
    // thread writes to it any more.
    std::atomic<int> mismatches = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Two secrets with two algorithms take turns in each thread, so key state shared
                // between calls without protection would show up as a wrong code.
                if (generateCode(atSeconds(59), kSha1Secret, 30, 8) != expected) ++mismatches;
                if (generateCode(atSeconds(59), rfcSecret(QStringLiteral("SHA256")), 30, 8,
                                 QStringLiteral("SHA256")) != QLatin1String("46119246"))
                    ++mismatches;
            }
        });
    }
    // The threads use expected and mismatches by reference, so they have to end before these
    // locals do.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
}

// Before 1970 as after: the code's time step and its countdown both round towards the past, so the code
// shown changes exactly when the countdown starts again.
struct StepCase
{
    // Becomes part of the test's name, which GoogleTest limits to letters, digits and underscores
    // and requires to be unique.
    const char* name;
    qint64 micros;
    qint64 period;
    qint64 counter;
    qint64 remaining;
};

class TimeStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(TimeStep, CodeAndCountdownAgree)
{
    const StepCase& c = GetParam();
    const QByteArray key = QByteArrayLiteral("12345678901234567890");
    const Clock clock = ManualClock(c.micros).clock();
    // A negative counter goes into the HMAC as its two's complement: -1 becomes eight bytes of FF.
    EXPECT_EQ(generateCode(clock, base32Encode(key), c.period), referenceCode(key, quint64(c.counter)));
    EXPECT_EQ(secondsRemaining(clock, c.period), c.remaining);
}

// Half a second before the epoch rounds down to second -1, and -1 / 30 rounds down to counter -1;
// plain integer division would give 0 for both. That second is the 29th after -30, so 30 - 29 = 1
// remains. In the last row -2208988790.5 rounds down to -2208988791, which is 9 seconds into its
// step, so 21 remain.
INSTANTIATE_TEST_SUITE_P(
    Times, TimeStep,
    ::testing::Values(StepCase{"epoch", 0, 30, 0, 30}, StepCase{"end_of_first_step", 29'999'999, 30, 0, 1},
                      StepCase{"half_a_second_before", -500'000, 30, -1, 1},
                      StepCase{"one_second_before", -1'000'000, 30, -1, 1},
                      StepCase{"one_microsecond_before", -1, 60, -1, 1},
                      StepCase{"start_of_the_step_before", -30'000'000, 30, -1, 30},
                      StepCase{"in_the_second_step_before", -31'000'000, 30, -2, 1},
                      StepCase{"year_1900", -2'208'988'800'000'000, 30, -73'632'960, 30},
                      StepCase{"year_1900_and_a_bit", -2'208'988'790'500'000, 30, -73'632'960, 21}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecondsRemaining, CountsDownToTheNextPeriod)
{
    const qint64 noon = 1'700'049'600; // 2023-11-15T12:00:00Z, a multiple of 30 and 60
    EXPECT_EQ(secondsRemaining(atSeconds(noon), 30), 30);
    EXPECT_EQ(secondsRemaining(atSeconds(noon + 29), 30), 1);
    EXPECT_EQ(secondsRemaining(atSeconds(noon + 30), 30), 30);
    // The fraction is dropped before counting, so the last second shows 1 up to its end; with a
    // valid period the countdown goes from 1 straight to the full period and does not show 0.
    EXPECT_EQ(secondsRemaining(ManualClock((noon + 29) * 1'000'000 + 999'999).clock(), 30), 1);
    EXPECT_EQ(secondsRemaining(atSeconds(noon + 1), 60), 59);
    EXPECT_EQ(secondsRemaining(atSeconds(noon), 1), 1);
    // A period below 1 has no countdown and gives 0. No exception is raised here, unlike in
    // generateCode.
    EXPECT_EQ(secondsRemaining(atSeconds(noon), 0), 0);
    EXPECT_EQ(secondsRemaining(atSeconds(noon), -5), 0);
}

// Six digits split as 3 + 3 and eight as 4 + 4. Other lengths, the empty text included, come back
// unchanged.
TEST(GroupCode, SplitsSixAndEightOnly)
{
    EXPECT_EQ(groupCode(QStringLiteral("123456")), QStringLiteral("123 456"));
    EXPECT_EQ(groupCode(QStringLiteral("12345678")), QStringLiteral("1234 5678"));
    EXPECT_EQ(groupCode(QStringLiteral("1234567")), QStringLiteral("1234567"));
    EXPECT_EQ(groupCode(QStringLiteral("12345")), QStringLiteral("12345"));
    EXPECT_EQ(groupCode(QString()), QString());
}

// A code the service would reject is worse than none: MD5 is HMAC-MD5, names the system does not know
// and digit counts outside 1..10 give no code at all.
TEST(GenerateCode, Md5IsHmacMd5)
{
    // HMAC-MD5 of counter 56666666 under "Hello!\xDE\xAD\xBE\xEF", computed independently.
    EXPECT_EQ(generateCode(atSeconds(1'700'000'000), QStringLiteral("JBFHX9CSUMMI2IFV"), 30, 6,
                           QStringLiteral("MD5")),
              QStringLiteral("509007"));
}

struct NoCodeCase
{
    const char* name;
    qint64 digits;
    const char* algorithm;
};

class NoCode : public ::testing::TestWithParam<NoCodeCase>
{
};

TEST_P(NoCode, IsShownForSettingsNoServiceAccepts)
{
    // Secret and period are valid here, so an absent code can only come from the digits or the
    // algorithm of the row.
    Account account;
    account.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    account.digits = GetParam().digits;
    account.algorithm = QString::fromLatin1(GetParam().algorithm);
    EXPECT_FALSE(codeForAccount(atSeconds(1'700'000'000), account).has_value());
}

// An unknown algorithm does not fall back to SHA1, which would show a plausible but wrong code.
// The two algorithm rows use 6 digits, so their names alone are at fault.
INSTANTIATE_TEST_SUITE_P(Settings, NoCode,
                         ::testing::Values(NoCodeCase{"digits_0", 0, "SHA1"},
                                           NoCodeCase{"digits_minus_6", -6, "SHA1"},
                                           NoCodeCase{"digits_11", 11, "SHA1"},
                                           NoCodeCase{"unknown_algorithm", 6, "whatever"},
                                           NoCodeCase{"sha_dash_256", 6, "SHA-256"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
