/*
 * Converts between Base32 text and bytes, with one pair of lookup tables built at compile time
 * behind both decoders and the validity test. base32DecodeKey allocates the key and leaves the
 * work to base32DecodeKeyInto, which reports bad text by its return value. base32DecodeStrict is a
 * separate decoder that tidies its input first and names the character it rejects. Decoders and
 * encoder alike collect bits in a small buffer and give out a unit as soon as enough have
 * gathered.
 */
#include "app/vault/Base32.h"

#include "app/common/Errors.h"

#include <array>

namespace quillo {

namespace {

// The position is the value: A is 0, Z is 25, 2 is 26 and 7 is 31.
constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Both markers are negative, so one test for v < 0 sets them apart from the values 0 to 31.
constexpr signed char kPad = -2;
constexpr signed char kInvalid = -1;

// Value of each ASCII character: 0..31 for the alphabet, kPad for "=", kInvalid otherwise.
// The second table also accepts ASCII lower-case letters.
struct DecodeTables
{
    // Indexed by character code, which must be below 128; readers test that before the lookup.
    std::array<signed char, 128> exact{};
    std::array<signed char, 128> folded{};
};

constexpr DecodeTables makeTables()
{
    DecodeTables t;
    // The tables start as zeros, and 0 is the value of "A": without this fill every unknown
    // character would decode as "A".
    for (auto& v : t.exact)
        v = kInvalid;
    for (auto& v : t.folded)
        v = kInvalid;
    for (int i = 0; i < 32; ++i) {
        const auto c = static_cast<unsigned char>(kAlphabet[i]);
        t.exact[c] = static_cast<signed char>(i);
        t.folded[c] = static_cast<signed char>(i);
        if (c >= 'A' && c <= 'Z') t.folded[c - 'A' + 'a'] = static_cast<signed char>(i);
    }
    t.exact['='] = kPad;
    t.folded['='] = kPad;
    return t;
}

constexpr DecodeTables kTables = makeTables();

} // namespace

// On -1, `out` may already hold bytes decoded before the bad character. "MZXW6===" has five data
// characters and gives the three bytes of "foo".
qsizetype base32DecodeKeyInto(QStringView text, bool asciiCaseInsensitive, unsigned char* out)
{
    const auto& table = asciiCaseInsensitive ? kTables.folded : kTables.exact;
    const char16_t* chars = text.utf16();
    const qsizetype length = text.size();

    // One pass: every character, the ones after a "=" included, must be of the alphabet or "="; the
    // characters before the first "=" are decoded, most significant bits first.
    qsizetype dataLength = length;
    qsizetype written = 0;
    quint32 buffer = 0;
    int bits = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i];
        if (c >= 128) return -1;
        const signed char v = table[c];
        if (v < 0) {
            if (v == kInvalid) return -1;
            // dataLength still equal to length means no "=" has been met. The first one fixes the
            // end of the data; later ones leave it alone.
            if (dataLength == length) dataLength = i;
            continue;
        }
        // Characters after a "=" have been validated by now but add no bits: "MZ=XW" decodes like
        // "MZ".
        if (dataLength != length) continue;
        // The buffer is never masked: at most 12 of its low bits are still wanted, older ones move
        // out at the top, and the cast below keeps just eight.
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(buffer >> bits);
        }
    }
    // Whole groups of 8 characters give 5 bytes; a final group of 2, 4, 5 or 7 characters gives 1, 2, 3
    // or 4 bytes, one of 1, 3 or 6 characters gives nothing.
    static constexpr int kPartialBytes[8] = {0, 0, 1, 0, 2, 3, 0, 4};
    // The loop may write more than counts: 11 characters make it write 6 bytes, but the last group
    // of 3 gives nothing, so the length is 5.
    const qsizetype byteCount = dataLength / 8 * 5 + kPartialBytes[dataLength % 8];
    Q_ASSERT(byteCount <= written);
    return byteCount;
}

bool isBase32Text(QStringView text)
{
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 128 || kTables.exact[u] == kInvalid) return false;
    }
    return true;
}

QByteArray base32DecodeKey(const QString& text)
{
    // The capacity is an upper bound and the memory starts uninitialised, so the truncation below
    // is what makes the key valid. Empty text gives an empty key.
    QByteArray key(base32KeyCapacity(text.size()), Qt::Uninitialized);
    const qsizetype length = base32DecodeKeyInto(text, false, reinterpret_cast<unsigned char*>(key.data()));
    if (length < 0) throw FormatError(QStringLiteral("Invalid Base32 characters"));
    key.truncate(length);
    return key;
}

QString base32Encode(const QByteArray& bytes)
{
    QString text;
    // Adding 4 rounds up: one byte has 8 bits and needs two characters.
    text.reserve((bytes.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise be
        // sign-extended and set all higher bits of the buffer.
        buffer = (buffer << 8) | static_cast<unsigned char>(byte);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.append(QChar(kAlphabet[(buffer >> bits) & 31]));
        }
        buffer &= (1u << bits) - 1;
    }
    // The last bits are filled up with zeros on the right: the byte 0x66 gives "M" and leaves 110,
    // which becomes 11000, or 24, the letter "Y".
    if (bits > 0) text.append(QChar(kAlphabet[(buffer << (5 - bits)) & 31]));
    return text;
}

QByteArray base32DecodeStrict(const QString& text)
{
    QString cleaned = text.toUpper();
    // A "=" is removed wherever it stands, so "MZ=XW6" decodes all five letters here, unlike in
    // base32DecodeKeyInto, which stops at the "=".
    cleaned.remove(QLatin1Char('='));
    cleaned.remove(QLatin1Char(' '));

    QByteArray bytes;
    bytes.reserve(cleaned.size() * 5 / 8);
    quint32 buffer = 0;
    int bits = 0;
    for (qsizetype i = 0; i < cleaned.size(); ++i) {
        const QChar c = cleaned.at(i);
        const char16_t u = c.unicode();
        const signed char value = u < 128 ? kTables.exact[u] : kInvalid;
        // With every "=" removed, a negative value can only mean an invalid character.
        if (value < 0) {
            // A surrogate pair is one character.
            const qsizetype width =
                (c.isHighSurrogate() && i + 1 < cleaned.size() && cleaned.at(i + 1).isLowSurrogate()) ? 2 : 1;
            throw FormatError(QStringLiteral("Base32 密钥包含无效字符：") + cleaned.mid(i, width));
        }
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // Fewer than 8 bits left at the end are dropped without an error: five characters carry 25
        // bits and give 3 bytes.
        if (bits >= 8) {
            bits -= 8;
            bytes.append(static_cast<char>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    return bytes;
}

} // namespace quillo
