/*
 * Turns a value into tagged bytes and back, recursing through lists and maps. Writing appends to
 * one growing buffer and reading moves a shared position forward, so several values can follow one
 * another in a message. Both directions count the padding of doubles from the start of the whole
 * buffer, so an encoded value cannot simply be cut out and read at another offset. Reads check the
 * remaining length first and raise CodecError when it falls short.
 */
#include "embedding/StandardMessageCodec.h"

#include "embedding/ChannelErrors.h"

#include <QtEndian>

#include <cstring>
#include <limits>

namespace quillo {

namespace {

// These numbers are the wire format, shared by writeValue and readValueAt; changing one breaks the
// exchange with the other side.
enum : quint8 {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

void writeSize(QByteArray& out, qsizetype size)
{
    // Bytes 254 and 255 announce the longer forms, so they cannot be sizes themselves: 253 is
    // written as FD, 254 as FE FE 00 and 65536 as FF 00 00 01 00.
    if (size < 254) {
        out.append(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.append(static_cast<char>(254));
        char buf[2];
        qToLittleEndian(static_cast<quint16>(size), buf);
        out.append(buf, 2);
    } else {
        // Without this check the cast below would drop the high bits and write a wrong size.
        if (size > std::numeric_limits<quint32>::max())
            throw CodecError(QStringLiteral("Value too large to encode"));
        out.append(static_cast<char>(255));
        char buf[4];
        qToLittleEndian(static_cast<quint32>(size), buf);
        out.append(buf, 4);
    }
}

// Pads with zeros up to the next multiple: at 9 bytes, 9 % 8 is 1, so seven zeros follow and the
// number starts at 16. The buffer must hold the message from its first byte.
void align(QByteArray& out, int alignment)
{
    const qsizetype mod = out.size() % alignment;
    if (mod != 0) out.append(alignment - mod, '\0');
}

template <typename T> void writeLittle(QByteArray& out, T value)
{
    char buf[sizeof(T)];
    qToLittleEndian(value, buf);
    out.append(buf, sizeof(T));
}

[[noreturn]] void truncated() { throw CodecError(QStringLiteral("Message ended in the middle of a value")); }

void need(const QByteArray& in, qsizetype pos, qsizetype count)
{
    // Subtracting instead of adding pos and count keeps a huge count from overflowing; the test of
    // pos before it keeps the difference from being negative.
    if (count < 0 || pos > in.size() || in.size() - pos < count) truncated();
}

template <typename T> T readLittle(const QByteArray& in, qsizetype& pos)
{
    need(in, pos, sizeof(T));
    const T value = qFromLittleEndian<T>(in.constData() + pos);
    pos += sizeof(T);
    return value;
}

qsizetype readSize(const QByteArray& in, qsizetype& pos)
{
    need(in, pos, 1);
    const quint8 first = static_cast<quint8>(in.at(pos++));
    // Longer forms are accepted for small sizes too: FE 05 00 reads as 5, just like 05.
    if (first < 254) return first;
    if (first == 254) return readLittle<quint16>(in, pos);
    return static_cast<qsizetype>(readLittle<quint32>(in, pos));
}

void skipAlignment(const QByteArray& in, qsizetype& pos, int alignment)
{
    const qsizetype mod = pos % alignment;
    if (mod != 0) {
        need(in, pos, alignment - mod);
        pos += alignment - mod;
    }
}

// Nesting deeper than this is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 256;

EncodableValue readValueAt(const QByteArray& in, qsizetype& pos, int depth)
{
    // The outermost value has depth 0, so a value inside 256 nested lists still reads and one more
    // list is refused.
    if (depth > kMaxDepth) throw CodecError(QStringLiteral("Values nested too deeply"));
    need(in, pos, 1);
    const quint8 type = static_cast<quint8>(in.at(pos++));
    switch (type) {
    case kNull:
        return {};
    case kTrue:
        return true;
    case kFalse:
        return false;
    case kInt32:
        return readLittle<qint32>(in, pos);
    case kInt64:
        return readLittle<qint64>(in, pos);
    case kDouble: {
        // The type byte is already consumed, so a lone double arrives here at position 1 and skips
        // seven bytes to 8, mirroring align().
        skipAlignment(in, pos, 8);
        const quint64 bits = readLittle<quint64>(in, pos);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case kString: {
        const qsizetype size = readSize(in, pos);
        // Must come before the copy, because the size comes from the message and could point past
        // its end.
        need(in, pos, size);
        // Malformed UTF-8 raises no error here; Qt substitutes replacement characters.
        QString text = QString::fromUtf8(in.constData() + pos, size);
        pos += size;
        return text;
    }
    case kBytes: {
        const qsizetype size = readSize(in, pos);
        need(in, pos, size);
        QByteArray bytes(in.constData() + pos, size);
        pos += size;
        return bytes;
    }
    case kList: {
        const qsizetype size = readSize(in, pos);
        // Every element takes at least one byte: a size beyond the rest of the message is a lie.
        need(in, pos, size);
        EncodableList list;
        list.reserve(static_cast<size_t>(size));
        for (qsizetype i = 0; i < size; ++i)
            list.push_back(readValueAt(in, pos, depth + 1));
        return list;
    }
    case kMap: {
        const qsizetype size = readSize(in, pos);
        // An entry takes at least two bytes, one each for key and value, so 5 entries need 10
        // remaining bytes. This also bounds the reserve below.
        need(in, pos, size * 2);
        EncodableMap map;
        map.reserve(static_cast<size_t>(size));
        for (qsizetype i = 0; i < size; ++i) {
            // Separate statements fix the order, key first; as arguments of one call the two reads
            // could run in either order. Duplicate keys stay as separate entries.
            EncodableValue key = readValueAt(in, pos, depth + 1);
            EncodableValue value = readValueAt(in, pos, depth + 1);
            map.emplace_back(std::move(key), std::move(value));
        }
        return map;
    }
    default:
        throw CodecError(u"Unsupported value type " + QString::number(type));
    }
}

} // namespace

void StandardMessageCodec::writeValue(QByteArray& out, const EncodableValue& value)
{
    using T = EncodableValue::Type;
    switch (value.type()) {
    case T::Null:
        out.append(static_cast<char>(kNull));
        return;
    case T::Bool:
        out.append(static_cast<char>(*value.asBool() ? kTrue : kFalse));
        return;
    case T::Int32:
        out.append(static_cast<char>(kInt32));
        writeLittle<qint32>(out, static_cast<qint32>(*value.asInteger()));
        return;
    case T::Int64:
        out.append(static_cast<char>(kInt64));
        writeLittle<qint64>(out, *value.asInteger());
        return;
    case T::Double: {
        out.append(static_cast<char>(kDouble));
        // Has to follow the type byte, since the reader skips padding only after consuming that
        // byte.
        align(out, 8);
        quint64 bits;
        const double d = *value.asDouble();
        std::memcpy(&bits, &d, sizeof bits);
        writeLittle<quint64>(out, bits);
        return;
    }
    case T::String: {
        out.append(static_cast<char>(kString));
        const QByteArray utf8 = value.asString()->toUtf8();
        // The size counts UTF-8 bytes, not characters: a single "é" is written with size 2.
        writeSize(out, utf8.size());
        out.append(utf8);
        return;
    }
    case T::Bytes:
        out.append(static_cast<char>(kBytes));
        writeSize(out, value.asBytes()->size());
        out.append(*value.asBytes());
        return;
    case T::List:
        out.append(static_cast<char>(kList));
        writeSize(out, static_cast<qsizetype>(value.asList()->size()));
        for (const EncodableValue& item : *value.asList())
            writeValue(out, item);
        return;
    case T::Map:
        out.append(static_cast<char>(kMap));
        writeSize(out, static_cast<qsizetype>(value.asMap()->size()));
        for (const auto& [k, v] : *value.asMap()) {
            writeValue(out, k);
            writeValue(out, v);
        }
        return;
    }
}

EncodableValue StandardMessageCodec::readValue(const QByteArray& in, qsizetype& pos)
{
    return readValueAt(in, pos, 0);
}

QByteArray StandardMessageCodec::encode(const EncodableValue& value)
{
    QByteArray out;
    writeValue(out, value);
    return out;
}

EncodableValue StandardMessageCodec::decode(const QByteArray& bytes)
{
    if (bytes.isEmpty()) return {}; // an empty message stands for null, as on the platform
    qsizetype pos = 0;
    EncodableValue value = readValue(bytes, pos);
    if (pos != bytes.size()) throw CodecError(QStringLiteral("Unexpected bytes after the value"));
    return value;
}

} // namespace quillo
