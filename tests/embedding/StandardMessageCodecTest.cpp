/*
 * Tests the binary codec for EncodableValue from three sides. Values must survive encoding and
 * decoding with their type, fixed byte strings must match in both directions, and malformed bytes
 * must raise CodecError. Each side is a table of named cases run by a parameterised test. The
 * fixed bytes matter most when the format is touched: a change made to encoder and decoder alike
 * would pass the round trips and fail only there.
 */
#include "embedding/StandardMessageCodec.h"

#include "embedding/ChannelErrors.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace quillo;

namespace {

struct RoundTripCase
{
    const char* name;
    EncodableValue value;
};

EncodableValue text(const char16_t* s) { return QString::fromUtf16(s); }

std::vector<RoundTripCase> roundTripCases()
{
    // A map is a list of pairs in order, and its keys may be of any type, even null.
    EncodableMap mixedKeys{{EncodableValue(1), text(u"one")},
                           {text(u"k"), EncodableList{EncodableValue(true), EncodableValue()}},
                           {EncodableValue(), EncodableValue(2.5)}};
    // The string lengths come in pairs, 253 with 254 and 65535 with 65536, because the size prefix
    // changes its form between the two. The 64-bit 7 would fit in 32 bits, but must not come back
    // as a 32-bit value.
    return {
        {"null", EncodableValue()},
        {"true", EncodableValue(true)},
        {"false", EncodableValue(false)},
        {"int32_zero", EncodableValue(0)},
        {"int32_min", EncodableValue(std::numeric_limits<qint32>::min())},
        {"int32_max", EncodableValue(std::numeric_limits<qint32>::max())},
        {"int64_small", EncodableValue(qint64{7})},
        {"int64_min", EncodableValue(std::numeric_limits<qint64>::min())},
        {"int64_max", EncodableValue(std::numeric_limits<qint64>::max())},
        {"double_zero", EncodableValue(0.0)},
        {"double_negative_zero", EncodableValue(-0.0)},
        {"double_fraction", EncodableValue(-1234.5678)},
        {"double_infinity", EncodableValue(std::numeric_limits<double>::infinity())},
        {"double_max", EncodableValue(std::numeric_limits<double>::max())},
        {"double_denormal", EncodableValue(std::numeric_limits<double>::denorm_min())},
        {"string_empty", text(u"")},
        {"string_chinese_emoji", text(u"下载地址 \U0001F510 ok")},
        {"string_with_nul", EncodableValue(QString(QChar(0)) + u"x")},
        {"string_253_bytes", EncodableValue(QString(253, u'a'))},
        {"string_254_bytes", EncodableValue(QString(254, u'b'))},
        {"string_65535_bytes", EncodableValue(QString(65535, u'c'))},
        {"string_65536_bytes", EncodableValue(QString(65536, u'd'))},
        {"bytes_empty", EncodableValue(QByteArray())},
        {"bytes_binary", EncodableValue(QByteArray("\x00\xff\x01\xfe", 4))},
        {"list_empty", EncodableValue(EncodableList{})},
        {"list_mixed", EncodableValue(EncodableList{EncodableValue(1), text(u"a"), EncodableValue(0.5),
                                                    EncodableValue(QByteArray("z"))})},
        {"list_300_items", EncodableValue(EncodableList(300, EncodableValue(qint64{-1})))},
        {"map_empty", EncodableValue(EncodableMap{})},
        {"map_mixed_keys", EncodableValue(mixedKeys)},
        {"nested", EncodableValue(EncodableList{EncodableValue(EncodableMap{
                       {text(u"inner"), EncodableValue(EncodableList{EncodableValue(EncodableMap{}),
                                                                     EncodableValue(3.0)})}})})},
    };
}

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(RoundTrip, DecodesWhatItEncoded)
{
    const EncodableValue& value = GetParam().value;
    const EncodableValue back = StandardMessageCodec::decode(StandardMessageCodec::encode(value));
    EXPECT_TRUE(back == value);
    // The type is checked on its own, so a number that came back in another width is reported as
    // such.
    EXPECT_EQ(back.type(), value.type());
}

INSTANTIATE_TEST_SUITE_P(Values, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Equality cannot check these two: -0.0 equals 0.0, and NaN does not equal itself. The sign bit
// and isnan() are looked at instead.
TEST(StandardMessageCodec, KeepsNegativeZeroAndNaN)
{
    const EncodableValue negZero =
        StandardMessageCodec::decode(StandardMessageCodec::encode(EncodableValue(-0.0)));
    ASSERT_NE(negZero.asDouble(), nullptr);
    EXPECT_TRUE(std::signbit(*negZero.asDouble()));
    const EncodableValue nan = StandardMessageCodec::decode(
        StandardMessageCodec::encode(EncodableValue(std::numeric_limits<double>::quiet_NaN())));
    ASSERT_NE(nan.asDouble(), nullptr);
    EXPECT_TRUE(std::isnan(*nan.asDouble()));
}

struct WireCase
{
    const char* name;
    EncodableValue value;
    // Used both ways: as the output expected from encoding the value and as the input that must
    // decode to it.
    QByteArray bytes;
};

// fromHex skips characters that are not hex digits without an error, so a typing slip in a case
// changes the bytes silently.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Exact bytes of the public wire format, so that another peer of this format reads us.
std::vector<WireCase> wireCases()
{
    // Sizes are little-endian. 300 is 0x012c, written as fe and then 2c 01. 70000 is 0x00011170,
    // too large for two bytes, so it is written as ff and then 70 11 01 00.
    QByteArray size300 = hex("07fe2c01") + QByteArray(300, 'x');
    QByteArray size70000 = hex("07ff70110100") + QByteArray(70000, 'y');
    // A double starts at a multiple of 8 from the start of the message, with zeros filling the
    // gap. Alone, its tag takes one byte and seven zeros follow. Inside the list, 0c 01 06 takes
    // three bytes and five zeros follow. String sizes count UTF-8 bytes, not characters, so the
    // single "é" has size 2.
    return {
        {"null", EncodableValue(), hex("00")},
        {"true", EncodableValue(true), hex("01")},
        {"false", EncodableValue(false), hex("02")},
        {"int32", EncodableValue(-2), hex("03feffffff")},
        {"int64", EncodableValue(qint64{0x0102030405060708}), hex("040807060504030201")},
        {"double_aligned", EncodableValue(1.0), hex("0600000000000000000000000000f03f")},
        {"string_utf8", EncodableValue(QString::fromUtf16(u"é")), hex("0702c3a9")},
        {"string_size_254_form", EncodableValue(QString(300, u'x')), size300},
        {"string_size_255_form", EncodableValue(QString(70000, u'y')), size70000},
        {"bytes", EncodableValue(QByteArray("\x01\x02", 2)), hex("08020102")},
        {"list", EncodableValue(EncodableList{EncodableValue(1), EncodableValue(QStringLiteral("a"))}),
         hex("0c0203010000000701"
             "61")},
        {"list_with_double", EncodableValue(EncodableList{EncodableValue(0.5)}),
         hex("0c0106"
             "0000000000"
             "000000000000e03f")},
        {"map", EncodableValue(EncodableMap{{EncodableValue(QStringLiteral("k")), EncodableValue(false)}}),
         hex("0d01"
             "07016b"
             "02")},
    };
}

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class Wire : public ::testing::TestWithParam<WireCase>
{
};

TEST_P(Wire, EncodesTheDocumentedBytes)
{
    // Compared as hex text, so a failure shows readable digits.
    EXPECT_EQ(StandardMessageCodec::encode(GetParam().value).toHex(), GetParam().bytes.toHex());
}

TEST_P(Wire, DecodesTheDocumentedBytes)
{
    EXPECT_TRUE(StandardMessageCodec::decode(GetParam().bytes) == GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Format, Wire, ::testing::ValuesIn(wireCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase
{
    const char* name;
    QByteArray bytes;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// The rows hold input that ends too early, goes on too long or uses a type the codec does not
// know.
class Malformed : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(Malformed, IsRefusedWithCodecError)
{
    // CodecError is the one exception accepted here; any other type fails the test.
    EXPECT_THROW(StandardMessageCodec::decode(GetParam().bytes), CodecError);
}

// In 07 05 61 the string claims five bytes and has one. The huge list claims 0x7fffffff items and
// holds none, so its size must not be believed before the bytes are there. In 0d 01 00 the entry
// has a null key and no value. 00 00 is a complete null with a byte left over, which is refused
// too.
INSTANTIATE_TEST_SUITE_P(Bytes, Malformed,
                         ::testing::Values(BadCase{"truncated_int32", hex("030100")},
                                           BadCase{"truncated_int64", hex("0401020304")},
                                           BadCase{"truncated_double_padding", hex("060000")},
                                           BadCase{"string_longer_than_message", hex("070561")},
                                           BadCase{"size_prefix_cut", hex("07fe01")},
                                           BadCase{"huge_list_size", hex("0cffffffff7f")},
                                           BadCase{"map_missing_value", hex("0d0100")},
                                           BadCase{"unknown_type", hex("63")},
                                           BadCase{"typed_array_unsupported", hex("0900")},
                                           BadCase{"trailing_bytes", hex("0000")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandardMessageCodec, RefusesHostileNestingWithoutCrashing)
{
    QByteArray deep;
    // Each 0c 01 opens a list of one item, so the message is well formed and its depth is the sole
    // reason to refuse it. A reader that recursed without a limit would use up the stack.
    for (int i = 0; i < 100000; ++i)
        deep.append(hex("0c01"));
    deep.append(hex("00"));
    EXPECT_THROW(StandardMessageCodec::decode(deep), CodecError);
}

// No bytes at all decode to null, just as the single byte 00 does, and are not treated as a
// message cut short.
TEST(StandardMessageCodec, EmptyMessageIsNull) { EXPECT_TRUE(StandardMessageCodec::decode({}).isNull()); }

TEST(EncodableValue, MapLookupFindsFirstEqualKey)
{
    // The key "a" is there twice, since building a map does not merge duplicates. The lookup goes
    // by order and returns 1, not 3.
    const EncodableValue map(EncodableMap{{EncodableValue(QStringLiteral("a")), EncodableValue(1)},
                                          {EncodableValue(1), EncodableValue(2)},
                                          {EncodableValue(QStringLiteral("a")), EncodableValue(3)}});
    ASSERT_NE(map.find(EncodableValue(QStringLiteral("a"))), nullptr);
    EXPECT_EQ(map.find(EncodableValue(QStringLiteral("a")))->asInteger(), 1);
    EXPECT_EQ(map.find(EncodableValue(1))->asInteger(), 2);
    EXPECT_EQ(map.find(EncodableValue(qint64{1})), nullptr); // a 64-bit 1 is another key than a 32-bit 1
    // A lookup in a value that is not a map gives null instead of throwing.
    EXPECT_EQ(EncodableValue(5).find(EncodableValue(5)), nullptr);
}

} // namespace
