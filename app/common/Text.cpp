/*
 * Holds stateless helpers that trim, decode, format and escape text, each returning a new value
 * and keeping nothing between calls. Only the strict decoder throws an error of its own, on
 * malformed input.
 */
#include "app/common/Text.h"

#include "app/common/Errors.h"

#include <QDateTime>
#include <QStringDecoder>

namespace quillo {

namespace {
// U+FEFF is a format character, not white space, so isSpace() alone would leave it in place.
bool isTrimmable(QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; }
} // namespace

QString trimText(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmable(text.at(start)))
        ++start;
    while (end > start && isTrimmable(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString decodeUtf8Strict(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error, where a stateful decoder
    // would wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(QStringLiteral("文件不是有效的 UTF-8 文本。"));
    return text;
}

QString isoTimestampUtc(qint64 micros)
{
    // Drops what is below a millisecond: 1'234'567 becomes 1234 ms, written as
    // 1970-01-01T00:00:01.234Z.
    return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString terminalSafeText(const QString& text)
{
    const auto escaped = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
               c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    };
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        // Real pairs are taken first and whole, since the surrogate test below would otherwise
        // escape both halves of an emoji.
        if (pair) {
            out.append(c);
            out.append(text.at(++i));
        } else if (escaped(c.unicode()) || c.isSurrogate()) {
            out.append(c.unicode() < 0x100
                           ? QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'))
                           : QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')));
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace quillo
