/*
 * Tests how method calls and their replies are laid out as bytes on top of the message codec. A
 * call is the name followed by the arguments. A reply is an envelope whose first byte is 0 for
 * success, followed by the result, or 1 for an error, followed by code, message and details.
 * Decoding an error envelope throws PlatformException, while an envelope that breaks the layout
 * throws CodecError, so callers can tell a refused call from a damaged reply.
 */
#include "embedding/StandardMethodCodec.h"

#include "embedding/ChannelErrors.h"
#include "embedding/StandardMessageCodec.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

TEST(StandardMethodCodec, CallIsNameThenArguments)
{
    const MethodCall call{QStringLiteral("collect"), EncodableValue(EncodableList{EncodableValue(1)})};
    const QByteArray bytes = StandardMethodCodec::encodeMethodCall(call);
    // 07 07 starts a string of seven bytes, "collect". 0c 01 then opens a list of one item, the
    // 32-bit integer 1.
    EXPECT_EQ(bytes.toHex(), hex("0707636f6c6c656374"
                                 "0c010301000000")
                                 .toHex());
    const MethodCall back = StandardMethodCodec::decodeMethodCall(bytes);
    EXPECT_EQ(back.method, call.method);
    EXPECT_TRUE(back.arguments == call.arguments);
}

TEST(StandardMethodCodec, CallWithoutTextNameIsRefused)
{
    // The name is the integer 0 here. The arguments after it are a valid null, so the name's type
    // alone is wrong.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex("0300000000"
                                                           "00")),
                 CodecError);
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex("070161")), CodecError); // arguments missing
    // Name "a" and null arguments are complete, and one more byte follows.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex("070161"
                                                           "00"
                                                           "00")),
                 CodecError);
}

TEST(StandardMethodCodec, SuccessEnvelopeCarriesTheResult)
{
    const EncodableValue result(
        EncodableMap{{EncodableValue(QStringLiteral("smbios_uuid")), EncodableValue(QStringLiteral("U"))}});
    const QByteArray bytes = StandardMethodCodec::encodeSuccessEnvelope(result);
    EXPECT_EQ(bytes.at(0), 0);
    EXPECT_TRUE(StandardMethodCodec::decodeEnvelope(bytes) == result);
}

TEST(StandardMethodCodec, ErrorEnvelopeRaisesPlatformExceptionWithItsParts)
{
    const QByteArray bytes = StandardMethodCodec::encodeErrorEnvelope(
        QStringLiteral("qr-import-failed"), QStringLiteral("Unable to open the selected image."),
        EncodableValue(42));
    // The sizes are 0x10 for the 16 bytes of the code and 0x22 for the 34 of the message. The
    // details end it as 2a, which is 42.
    const QByteArray expected = hex("01"
                                    "0710") +
                                QByteArray("qr-import-failed") + hex("0722") +
                                QByteArray("Unable to open the selected image.") + hex("032a000000");
    EXPECT_EQ(bytes.toHex(), expected.toHex());
    try {
        StandardMethodCodec::decodeEnvelope(bytes);
        // Without this line the test would pass when nothing is thrown.
        FAIL() << "no exception";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("qr-import-failed"));
        EXPECT_EQ(e.message(), QStringLiteral("Unable to open the selected image."));
        EXPECT_EQ(e.details().asInteger(), 42);
    }
}

TEST(StandardMethodCodec, ErrorEnvelopeWithoutMessageAndWithStackTrace)
{
    QByteArray bytes = StandardMethodCodec::encodeErrorEnvelope(QStringLiteral("x"), std::nullopt, {});
    // A fourth value after the details is allowed in an error envelope, and must neither be
    // refused as trailing bytes nor change the other parts.
    bytes += StandardMessageCodec::encode(EncodableValue(QStringLiteral("trace")));
    try {
        StandardMethodCodec::decodeEnvelope(bytes);
        FAIL() << "no exception";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("x"));
        // A message sent as null arrives as no message, not as an empty one.
        EXPECT_FALSE(e.message().has_value());
        EXPECT_TRUE(e.details().isNull());
    }
}

TEST(StandardMethodCodec, MalformedEnvelopesAreCodecErrors)
{
    // In order: no bytes, an unknown first byte, success without a result, and success with a byte
    // too many. Then come an error whose code is an integer and one whose message is the integer
    // 1, where only text or null will do.
    for (const char* bad : {"", "02", "00",
                            "0000"
                            "00",
                            "01"
                            "0300000000"
                            "00"
                            "00",
                            "01"
                            "0701"
                            "61"
                            "03010000"
                            "00"
                            "00"}) {
        EXPECT_THROW(StandardMethodCodec::decodeEnvelope(hex(bad)), CodecError) << bad;
    }
}

} // namespace
