/*
 * Lays out method calls and their answers as values written back to back. A call is the method
 * name followed by its arguments; an answer is an envelope whose first byte is 0 for a result, or
 * 1 for an error with code, message and details. Decoding returns only results: an error envelope
 * ends in a PlatformException and malformed bytes in a CodecError.
 */
#include "embedding/StandardMethodCodec.h"

#include "embedding/ChannelErrors.h"
#include "embedding/StandardMessageCodec.h"

namespace quillo {

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call)
{
    QByteArray out;
    StandardMessageCodec::writeValue(out, call.method);
    StandardMessageCodec::writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes)
{
    qsizetype pos = 0;
    const EncodableValue name = StandardMessageCodec::readValue(bytes, pos);
    if (!name.asString()) throw CodecError(QStringLiteral("Method call without a method name"));
    // Arguments are required: a call that stops after the name raises CodecError, while null
    // arguments still take one byte.
    MethodCall call{*name.asString(), StandardMessageCodec::readValue(bytes, pos)};
    if (pos != bytes.size()) throw CodecError(QStringLiteral("Unexpected bytes after the method call"));
    return call;
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result)
{
    // The envelope byte counts towards alignment: a double result has its type byte at 1 and six
    // zeros before the number at 8.
    QByteArray out(1, '\0');
    StandardMessageCodec::writeValue(out, result);
    return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const QString& code,
                                                    const std::optional<QString>& message,
                                                    const EncodableValue& details)
{
    QByteArray out(1, '\1');
    StandardMessageCodec::writeValue(out, code);
    // A missing message is written as null to hold its place, because the decoder reads by
    // position.
    StandardMessageCodec::writeValue(out, message ? EncodableValue(*message) : EncodableValue());
    StandardMessageCodec::writeValue(out, details);
    return out;
}

EncodableValue StandardMethodCodec::decodeEnvelope(const QByteArray& bytes)
{
    if (bytes.isEmpty()) throw CodecError(QStringLiteral("Empty envelope"));
    qsizetype pos = 1;
    const char kind = bytes.at(0);
    if (kind == 0) {
        EncodableValue result = StandardMessageCodec::readValue(bytes, pos);
        if (pos != bytes.size()) throw CodecError(QStringLiteral("Unexpected bytes after the result"));
        return result;
    }
    if (kind != 1) throw CodecError(QStringLiteral("Unknown envelope"));
    const EncodableValue code = StandardMessageCodec::readValue(bytes, pos);
    const EncodableValue message = StandardMessageCodec::readValue(bytes, pos);
    EncodableValue details = StandardMessageCodec::readValue(bytes, pos);
    // encodeErrorEnvelope writes three values, but a fourth is accepted if it is text or null, and
    // then dropped.
    if (pos < bytes.size()) {
        const EncodableValue stackTrace = StandardMessageCodec::readValue(bytes, pos);
        if (!stackTrace.isNull() && !stackTrace.asString())
            throw CodecError(QStringLiteral("Invalid error envelope"));
    }
    if (!code.asString() || (!message.isNull() && !message.asString()) || pos != bytes.size())
        throw CodecError(QStringLiteral("Invalid error envelope"));
    throw PlatformException(*code.asString(),
                            message.asString() ? std::optional<QString>(*message.asString()) : std::nullopt,
                            std::move(details));
}

} // namespace quillo
