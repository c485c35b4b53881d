#pragma once

#include "embedding/EncodableValue.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillo {

struct MethodCall
{
    QString method;
    EncodableValue arguments;
};

// The standard method codec on top of the message codec:
// - a call is the method name (text) followed by the arguments;
// - a success envelope is the byte 0 followed by the result;
// - an error envelope is the byte 1 followed by the code (text), the message (text or null) and the
//   details (any value); a trailing stack-trace value (text or null) from other peers is accepted.
// Not-implemented travels as an empty reply, not as an envelope.
class StandardMethodCodec
{
public:
    static QByteArray encodeMethodCall(const MethodCall& call);
    // Raises CodecError for anything but a text followed by exactly one value.
    static MethodCall decodeMethodCall(const QByteArray& bytes);

    static QByteArray encodeSuccessEnvelope(const EncodableValue& result);
    static QByteArray encodeErrorEnvelope(const QString& code, const std::optional<QString>& message,
                                          const EncodableValue& details);
    // The result of a success envelope; raises PlatformException for an error envelope and CodecError
    // for bytes that are neither.
    static EncodableValue decodeEnvelope(const QByteArray& bytes);
};

} // namespace quillo
