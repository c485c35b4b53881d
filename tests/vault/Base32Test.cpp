/*
 * Tests the Base32 encoder and its two decoders, which differ in what they tolerate. The key
 * decoder takes upper case only, stops at the first "=" and gives an empty key for lengths that no
 * encoder produces. The strict decoder ignores case, spaces and padding, drops leftover bits and
 * names the character it refuses. Text from the encoder must decode to the same bytes through
 * both.
 */
#include "app/vault/Base32.h"

#include "app/common/Errors.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

struct KeyCase
{
    const char* text;
    QByteArray bytes; // expected key; ignored when `fails`
    bool fails = false;
};

class Base32KeyTest : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(Base32KeyTest, DecodesKey)
{
    const KeyCase& c = GetParam();
    // A refused text must raise the fixed message, which does not repeat the character.
    if (c.fails) {
        try {
            base32DecodeKey(QString::fromUtf8(c.text));
            FAIL() << "no failure for " << c.text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid Base32 characters"));
        }
    } else {
        // Compared inside EXPECT_TRUE, so the key bytes are not printed on failure; the case text
        // is.
        EXPECT_TRUE(base32DecodeKey(QString::fromUtf8(c.text)) == c.bytes) << "case " << c.text;
    }
}

// Each character carries 5 bits: five make 25, which is 3 bytes and one spare bit. One, three or
// six characters cannot end a proper encoding, and the whole result is then empty: "MFRGGZ" gives
// nothing although its first five characters alone give "abc". Both 1 and 8 lie outside the
// alphabet, whose digits are 2 to 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base32KeyTest,
    ::testing::Values(KeyCase{"", QByteArray()},                          // empty text, empty key
                      KeyCase{"MFRGG", QByteArrayLiteral("abc")},         // 5 chars: 3 bytes
                      KeyCase{"MFRGG===", QByteArrayLiteral("abc")},      // padded
                      KeyCase{"MFRGGZDF", QByteArrayLiteral("abcde")},    // a full group
                      KeyCase{"MFRGGZDFMY", QByteArrayLiteral("abcdef")}, // 10 chars: 6 bytes
                      KeyCase{"ME", QByteArrayLiteral("a")},              // 2 chars: 1 byte
                      KeyCase{"MFRA", QByteArrayLiteral("ab")},           // 4 chars: 2 bytes
                      KeyCase{"MFRGGZA", QByteArrayLiteral("abcd")},      // 7 chars: 4 bytes
                      KeyCase{"M", QByteArray()},                         // 1 char: nothing
                      KeyCase{"MFR", QByteArray()},                       // 3 chars: nothing
                      KeyCase{"MFRGGZ", QByteArray()},                    // 6 chars: nothing
                      KeyCase{"ME=FRGGZ", QByteArrayLiteral("a")},        // after "=" is ignored
                      KeyCase{"mfrgg", {}, true},                         // lower case
                      KeyCase{"MFR GG", {}, true},                        // a space
                      KeyCase{"MFRG1", {}, true},                         // digit 1
                      KeyCase{"MFRG8", {}, true},                         // digit 8
                      KeyCase{"MFRGÄ", {}, true}));                       // non-ASCII

TEST(Base32Encode, Examples)
{
    EXPECT_EQ(base32Encode(QByteArray()), QString());
    EXPECT_EQ(base32Encode(QByteArrayLiteral("abc")), QStringLiteral("MFRGG"));
    // The eight set bits split into 11111 and 111, filled up to 11100: values 31 and 28, which are
    // "7" and "4". No padding is added.
    EXPECT_EQ(base32Encode(QByteArray(1, char(0xFF))), QStringLiteral("74"));
    EXPECT_EQ(base32Encode(QByteArrayLiteral("12345678901234567890")),
              QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
}

// Lengths 0 to 39 pass through each remainder of the 5-byte group several times. The byte is
// appended after the checks, so the first round tests empty input; the cast keeps the low 8 bits,
// which brings in values above 127.
TEST(Base32Encode, RoundTripsThroughTheKeyDecoder)
{
    QByteArray bytes;
    for (int length = 0; length < 40; ++length) {
        EXPECT_EQ(base32DecodeKey(base32Encode(bytes)), bytes) << length;
        EXPECT_EQ(base32DecodeStrict(base32Encode(bytes)), bytes) << length;
        bytes.append(char(length * 37 + 11));
    }
}

// "MFR" holds 15 bits, so one byte comes out and 7 bits are dropped, where the key decoder returns
// nothing for the same text.
TEST(Base32Strict, DecodesCaseInsensitivelyIgnoringPadAndSpaces)
{
    EXPECT_EQ(base32DecodeStrict(QStringLiteral("mfrgg===")), QByteArrayLiteral("abc"));
    EXPECT_EQ(base32DecodeStrict(QStringLiteral("MF RG G")), QByteArrayLiteral("abc"));
    EXPECT_EQ(base32DecodeStrict(QString()), QByteArray());
    EXPECT_EQ(base32DecodeStrict(QStringLiteral("MFR")), QByteArrayLiteral("a")); // leftover bits dropped
}

// "MF8G0" has two invalid characters and the first is named. A tab is invalid although a space is
// skipped. The emoji takes two UTF-16 units and must be reported whole, as half of the pair would
// not be readable text.
TEST(Base32Strict, NamesTheFirstInvalidCharacter)
{
    const auto messageOf = [](const QString& text) {
        try {
            base32DecodeStrict(text);
        } catch (const FormatError& e) {
            return e.message();
        }
        return QStringLiteral("<no failure>");
    };
    EXPECT_EQ(messageOf(QStringLiteral("MF1GG")), QStringLiteral("Base32 密钥包含无效字符：1"));
    EXPECT_EQ(messageOf(QStringLiteral("MF8G0")), QStringLiteral("Base32 密钥包含无效字符：8"));
    EXPECT_EQ(messageOf(QStringLiteral("MF\tGG")), QStringLiteral("Base32 密钥包含无效字符：\t"));
    EXPECT_EQ(messageOf(QString::fromUtf8("MF😀GG")), QString::fromUtf8("Base32 密钥包含无效字符：😀"));
}

} // namespace
