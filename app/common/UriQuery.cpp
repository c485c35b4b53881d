/*
 * Splits an encoded query into name and value pairs and decodes them, going from text to bytes and
 * back through UTF-8. Splitting comes before decoding, so an escaped "&" or "=" stays inside its
 * value. A decoding error in one part makes the whole query absent.
 */
#include "app/common/UriQuery.h"

#include <QByteArray>
#include <QList>
#include <QStringDecoder>

namespace quillo {

namespace {
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit. ASCII digits sort before letters, and | 0x20 folds case: 'F' (0x46) becomes
// 'f' and gives 5 + 10 = 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
} // namespace

std::optional<QString> percentDecode(QStringView text, bool form)
{
    if (!text.contains(QLatin1Char('%')) && !(form && text.contains(QLatin1Char('+'))))
        return text.toString();
    // Escapes stand for bytes, not characters: "%C3%A9" must become the two bytes C3 A9 before
    // decoding can give one "é".
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '%' && i + 2 < in.size() && isHexDigit(in.at(i + 1)) && isHexDigit(in.at(i + 2))) {
            // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
            out.append(static_cast<char>(hexValue(in.at(i + 1)) * 16 + hexValue(in.at(i + 2))));
            i += 2;
        } else if (form && c == '+') {
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(out);
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

std::optional<std::vector<std::pair<QString, QString>>> decodeQuery(QStringView encodedQuery)
{
    std::vector<std::pair<QString, QString>> parameters;
    for (const QStringView part : encodedQuery.split(QLatin1Char('&'))) {
        if (part.isEmpty()) continue;
        // The first "=" divides, so "a=b=c" has the name "a" and the value "b=c".
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const std::optional<QString> name = percentDecode(equals >= 0 ? part.left(equals) : part, true);
        const std::optional<QString> value =
            equals >= 0 ? percentDecode(part.mid(equals + 1), true) : std::optional<QString>(QString());
        if (!name || !value) return std::nullopt;
        parameters.emplace_back(*name, *value);
    }
    return parameters;
}

std::optional<QString> lastParameter(const std::vector<std::pair<QString, QString>>& parameters,
                                     QStringView name)
{
    std::optional<QString> value;
    for (const auto& [key, v] : parameters)
        if (key == name) value = v;
    return value;
}

std::optional<QString> queryParameter(const QString& encodedQuery, const QString& name)
{
    const auto parameters = decodeQuery(encodedQuery);
    if (!parameters) return std::nullopt;
    return lastParameter(*parameters, name);
}

} // namespace quillo
