// The otpauth URI of host "totp" in both directions (declared in Account.h).
#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/vault/Account.h"
#include "app/vault/Base32.h"

#include <QStringDecoder>
#include <cstring>
#include <utility>
#include <vector>

namespace quillo {

namespace {

QString uriError()
{
    return QStringLiteral("二维码内容不是有效的 URI。");
}

bool isAsciiAlpha(char16_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char16_t c)
{
    return c >= '0' && c <= '9';
}
bool isHexDigit(char16_t c)
{
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The parts of an RFC 3986 URI reference that the otpauth form uses.
struct UriParts
{
    QString scheme;
    QString host; // percent-decoded
    QString path;
    QString query;
};

// Decodes %XX sequences (and "+" as a space when `form`) as UTF-8; absent on malformed UTF-8.
std::optional<QString> percentDecode(QStringView text, bool form)
{
    if (!text.contains(QLatin1Char('%')) && !(form && text.contains(QLatin1Char('+'))))
        return text.toString();
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '%' && i + 2 < in.size() && isHexDigit(char16_t(in.at(i + 1))) &&
            isHexDigit(char16_t(in.at(i + 2)))) {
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

void checkAuthority(QStringView authority)
{
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    QStringView hostPort = at >= 0 ? authority.mid(at + 1) : authority;
    QStringView port;
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0) throw FormatError(uriError());
        const QStringView rest = hostPort.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':'))) throw FormatError(uriError());
        port = rest.mid(rest.isEmpty() ? 0 : 1);
    } else {
        const qsizetype colon = hostPort.indexOf(QLatin1Char(':'));
        if (colon >= 0) port = hostPort.mid(colon + 1);
    }
    for (const QChar c : port)
        if (!isAsciiDigit(c.unicode())) throw FormatError(uriError());
}

// Splits a URI reference (RFC 3986, appendix B) and checks what makes a text no URI at all: a malformed
// percent sequence, a scheme of invalid characters, a malformed IP literal or port. Characters that a URI
// would have to escape (spaces, non-ASCII text) are tolerated, as scanners hand them over raw.
UriParts parseUri(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('%')) continue;
        if (i + 2 >= text.size() || !isHexDigit(text.at(i + 1).unicode()) ||
            !isHexDigit(text.at(i + 2).unicode()))
            throw FormatError(uriError());
    }

    UriParts parts;
    QStringView rest(text);
    qsizetype end = 0;
    while (end < rest.size() && !QStringView(u":/?#").contains(rest.at(end)))
        ++end;
    if (end < rest.size() && rest.at(end) == QLatin1Char(':')) {
        const QStringView scheme = rest.left(end);
        if (scheme.isEmpty() || !isAsciiAlpha(scheme.at(0).unicode())) throw FormatError(uriError());
        for (const QChar c : scheme) {
            const char16_t u = c.unicode();
            if (!isAsciiAlpha(u) && !isAsciiDigit(u) && u != '+' && u != '-' && u != '.')
                throw FormatError(uriError());
        }
        parts.scheme = scheme.toString();
        rest = rest.mid(end + 1);
    }

    const qsizetype fragment = rest.indexOf(QLatin1Char('#'));
    if (fragment >= 0) rest = rest.left(fragment);

    if (rest.startsWith(u"//")) {
        rest = rest.mid(2);
        qsizetype authorityEnd = 0;
        while (authorityEnd < rest.size() && rest.at(authorityEnd) != QLatin1Char('/') &&
               rest.at(authorityEnd) != QLatin1Char('?'))
            ++authorityEnd;
        const QStringView authority = rest.left(authorityEnd);
        checkAuthority(authority);
        QStringView host = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
        if (!host.startsWith(QLatin1Char('['))) host = host.left(host.indexOf(QLatin1Char(':')));
        const std::optional<QString> decodedHost = percentDecode(host, false);
        if (!decodedHost) throw FormatError(uriError());
        parts.host = *decodedHost;
        rest = rest.mid(authorityEnd);
    }

    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    parts.path = (question >= 0 ? rest.left(question) : rest).toString();
    if (question >= 0) parts.query = rest.mid(question + 1).toString();
    return parts;
}

// Form-decoded query parameters in order of appearance; "name" without "=" has the empty value.
std::vector<std::pair<QString, QString>> queryParameters(const QString& query)
{
    std::vector<std::pair<QString, QString>> parameters;
    for (const QStringView part : QStringView(query).split(QLatin1Char('&'))) {
        if (part.isEmpty()) continue;
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const std::optional<QString> name = percentDecode(equals >= 0 ? part.left(equals) : part, true);
        const std::optional<QString> value =
            equals >= 0 ? percentDecode(part.mid(equals + 1), true) : std::optional<QString>(QString());
        if (!name || !value) throw FormatError(uriError());
        parameters.emplace_back(*name, *value);
    }
    return parameters;
}

// The value of a parameter; when a name repeats, the last one counts.
std::optional<QString> parameter(const std::vector<std::pair<QString, QString>>& parameters,
                                 QLatin1String name)
{
    std::optional<QString> value;
    for (const auto& [key, v] : parameters)
        if (key == name) value = v;
    return value;
}

// A decimal integer with an optional sign, white space around it allowed; absent when it does not parse
// or does not fit in 64 bits.
std::optional<qint64> parseDecimal(const QString& text)
{
    const QString trimmed = trimText(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed.at(i) == QLatin1Char('+') || trimmed.at(i) == QLatin1Char('-'))) {
        negative = trimmed.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == trimmed.size()) return std::nullopt;
    quint64 magnitude = 0;
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    for (; i < trimmed.size(); ++i) {
        const char16_t c = trimmed.at(i).unicode();
        if (!isAsciiDigit(c)) return std::nullopt;
        const quint64 digit = c - '0';
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

void appendPercentEncoded(QString& out, QStringView text, bool form)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A path segment keeps RFC 3986 pchar literal; a form component keeps RFC 2396's unreserved marks.
        const bool literal = alnum || (form ? std::strchr("-_.!~*'()", c) != nullptr && c != 0
                                            : std::strchr("-._~!$&'()*+,;=:@", c) != nullptr && c != 0);
        if (literal) {
            out.append(QLatin1Char(char(c)));
        } else if (form && c == ' ') {
            out.append(QLatin1Char('+'));
        } else {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(kHex[c >> 4]));
            out.append(QLatin1Char(kHex[c & 0x0F]));
        }
    }
}

} // namespace

Account parseOtpauthUri(const QString& text)
{
    const UriParts uri = parseUri(trimText(text));

    if (uri.scheme.compare(QLatin1String("otpauth"), Qt::CaseInsensitive) != 0)
        throw FormatError(QStringLiteral("二维码协议无效。"));
    if (uri.host.toLower() != QLatin1String("totp")) throw FormatError(QStringLiteral("仅支持 TOTP 账户。"));

    QString label;
    for (const QStringView segment : QStringView(uri.path).split(QLatin1Char('/'))) {
        if (segment.isEmpty()) continue;
        const std::optional<QString> decoded = percentDecode(segment, false);
        if (!decoded) throw FormatError(uriError());
        if (!decoded->isEmpty()) label = *decoded;
    }
    if (label.isEmpty()) throw FormatError(QStringLiteral("账户标签无效。"));

    QString issuer;
    QString name;
    const qsizetype colon = label.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        issuer = trimText(label.left(colon));
        name = trimText(label.mid(colon + 1));
    } else {
        name = label;
    }

    const auto parameters = queryParameters(uri.query);
    if (const auto issuerParameter = parameter(parameters, QLatin1String("issuer"))) {
        const QString trimmed = trimText(*issuerParameter);
        if (!trimmed.isEmpty()) issuer = trimmed;
    }

    const std::optional<QString> secret = normalizeSecret(parameter(parameters, QLatin1String("secret")));
    if (!secret) throw FormatError(QStringLiteral("未找到密钥。"));
    if (!isBase32Text(*secret)) throw FormatError(QStringLiteral("密钥必须是有效的 Base32 文本。"));

    Account account;
    account.id = newAccountId();
    account.name = name.isEmpty() ? QStringLiteral("Unknown") : name;
    account.issuer = issuer.isEmpty() ? QStringLiteral("Unknown") : issuer;
    account.secret = *secret;
    account.algorithm =
        parameter(parameters, QLatin1String("algorithm")).value_or(QStringLiteral("SHA1")).toUpper();
    account.digits =
        parseDecimal(parameter(parameters, QLatin1String("digits")).value_or(QStringLiteral("6")))
            .value_or(6);
    account.period =
        parseDecimal(parameter(parameters, QLatin1String("period")).value_or(QStringLiteral("30")))
            .value_or(30);
    return account;
}

QString formatOtpauthUri(const Account& account)
{
    const QString label =
        account.issuer.isEmpty() ? account.name : account.issuer + QLatin1Char(':') + account.name;
    QString uri = QStringLiteral("otpauth://totp/");
    appendPercentEncoded(uri, label, false);

    const auto appendParameter = [&uri](QLatin1String name, const QString& value, bool first) {
        uri.append(first ? QLatin1Char('?') : QLatin1Char('&'));
        uri.append(name);
        uri.append(QLatin1Char('='));
        appendPercentEncoded(uri, value, true);
    };
    appendParameter(QLatin1String("secret"), normalizeSecret(account.secret).value_or(QString()), true);
    if (!account.issuer.isEmpty()) appendParameter(QLatin1String("issuer"), account.issuer, false);
    appendParameter(QLatin1String("algorithm"), account.algorithm.toUpper(), false);
    appendParameter(QLatin1String("digits"), QString::number(account.digits), false);
    appendParameter(QLatin1String("period"), QString::number(account.period), false);
    return uri;
}

} // namespace quillo
