#pragma once

#include "embedding/EncodableValue.h"

#include <QByteArray>

namespace quillo {

// The standard binary message codec, byte-compatible with the platform's public wire format:
// one type byte per value, little-endian numbers, doubles aligned to 8 bytes from the start of the
// message, and sizes as one byte (< 254), 254 + uint16 or 255 + uint32.
//
// Type bytes: 0 null, 1 true, 2 false, 3 int32, 4 int64, 6 double, 7 UTF-8 text, 8 byte array, 12 list,
// 13 map. Other types (typed number arrays) are refused when read.
class StandardMessageCodec
{
public:
    static QByteArray encode(const EncodableValue& value);
    // An empty message reads as null. Raises CodecError when the bytes are not exactly one value.
    static EncodableValue decode(const QByteArray& bytes);

    // Building blocks for the method codec, which writes several values into one message.
    static void writeValue(QByteArray& out, const EncodableValue& value);
    // Reads one value at `pos` and moves `pos` past it; raises CodecError.
    static EncodableValue readValue(const QByteArray& in, qsizetype& pos);
};

} // namespace quillo
