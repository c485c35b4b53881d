// The otpauth URI of host "totp" in both directions.
#include "app/vault/OtpauthUri.h"

#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/common/UriQuery.h"
#include "app/vault/AccountCheck.h"

#include <cstring>
#include <utility>
#include <vector>

namespace quillo {

namespace {

QString uriError() { return QStringLiteral("二维码内容不是有效的 URI。"); }

// Plain range tests on the code unit, so that letters and digits of other scripts do not pass.
bool isAsciiAlpha(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char16_t c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parts of an RFC 3986 URI reference that the otpauth form uses.
struct UriParts
{
    QString scheme;
    QString host; // percent-decoded
    QString path;
    QString query;
};

// Only checks the bracketed literal and the port and returns nothing; parseUri cuts the host out
// itself. An empty port, as in "totp:", is accepted.
void checkAuthority(QStringView authority)
{
    // User information ends at the last '@'. Skipping it first keeps a colon in "user:pw@host"
    // from being taken for the start of a port.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    QStringView hostPort = at >= 0 ? authority.mid(at + 1) : authority;
    QStringView port;
    // The colons inside a bracketed address are not port separators, so the port is sought only
    // after the bracket: "[::1]:80" leaves ":80" and then "80".
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0) throw FormatError(uriError());
        const QStringView rest = hostPort.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':'))) throw FormatError(uriError());
        port = rest.mid(rest.isEmpty() ? 0 : 1);
    } else {
        // The first colon starts the port, so "a:b:80" is refused because of the "b".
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
    // Runs over the whole text before it is split, so a bad sequence is refused even in the
    // fragment, which is dropped later. "%4" at the end fails on length.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('%')) continue;
        if (i + 2 >= text.size() || !isHexDigit(text.at(i + 1).unicode()) ||
            !isHexDigit(text.at(i + 2).unicode()))
            throw FormatError(uriError());
    }

    UriParts parts;
    QStringView rest(text);
    qsizetype end = 0;
    // A colon makes a scheme only when it comes before any '/', '?' or '#'; "a/b:c" therefore has
    // none and is left whole as a path.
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

    // The fragment goes first, so that a '/' or '?' inside it cannot be taken for a delimiter
    // below.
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
        // Without an '@' the index is -1, and adding 1 keeps the whole authority.
        QStringView host = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
        // Without a colon indexOf gives -1, for which left() returns the whole view.
        if (!host.startsWith(QLatin1Char('['))) host = host.left(host.indexOf(QLatin1Char(':')));
        const std::optional<QString> decodedHost = percentDecode(host, false);
        if (!decodedHost) throw FormatError(uriError());
        parts.host = *decodedHost;
        rest = rest.mid(authorityEnd);
    }

    // The first '?' splits path and query; later ones belong to the query.
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    parts.path = (question >= 0 ? rest.left(question) : rest).toString();
    if (question >= 0) parts.query = rest.mid(question + 1).toString();
    return parts;
}

// A decimal integer with an optional sign, white space around it allowed; absent when it does not parse,
// the nearest 64-bit value when it does not fit (so that the incoming check refuses it as out of range).
std::optional<qint64> parseDecimal(const QString& text)
{
    const QString trimmed = trimText(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed.at(i) == QLatin1Char('+') || trimmed.at(i) == QLatin1Char('-'))) {
        negative = trimmed.at(i) == QLatin1Char('-');
        ++i;
    }
    // Empty text and a lone sign hold no number.
    if (i == trimmed.size()) return std::nullopt;
    quint64 magnitude = 0;
    // The negative range reaches one further, to -2^63.
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    for (; i < trimmed.size(); ++i) {
        const char16_t c = trimmed.at(i).unicode();
        if (!isAsciiDigit(c)) return std::nullopt;
        const quint64 digit = c - '0';
        // Tests before multiplying, so the product cannot wrap. Once at the limit the value stays
        // there, but the loop goes on, so that a later non-digit still makes the text absent.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Negating as unsigned also works for 2^63, whose positive value does not fit in qint64.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

// Escapes byte by byte in UTF-8, so "é" becomes "%C3%A9". As a path segment, '/' is escaped and
// ':' kept, so a slash in a name does not split the label; as a form value, '&', '=' and '+' are
// escaped and a space becomes '+'. The tests for zero are needed because strchr also finds the
// string's terminator.
void appendPercentEncoded(QString& out, QStringView text, bool form)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        // As a signed char, a byte above 0x7F would be negative and index outside kHex.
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

// Fills an account from the URI without judging the ranges of digits and period; parseOtpauthUri
// passes the result on to acceptIncomingAccount for that. Structure, scheme, host, label and
// secret are checked in this order, and the first failure decides the message.
Account readOtpauthUriFields(const QString& text)
{
    const UriParts uri = parseUri(trimText(text));

    if (uri.scheme.compare(QLatin1String("otpauth"), Qt::CaseInsensitive) != 0)
        throw FormatError(QStringLiteral("二维码协议无效。"));
    if (uri.host.toLower() != QLatin1String("totp")) throw FormatError(QStringLiteral("仅支持 TOTP 账户。"));

    QString label;
    // The last non-empty segment becomes the label: "/a/b/" gives "b". Splitting comes before
    // decoding, so an escaped slash stays part of the label.
    for (const QStringView segment : QStringView(uri.path).split(QLatin1Char('/'))) {
        if (segment.isEmpty()) continue;
        const std::optional<QString> decoded = percentDecode(segment, false);
        if (!decoded) throw FormatError(uriError());
        if (!decoded->isEmpty()) label = *decoded;
    }
    if (label.isEmpty()) throw FormatError(QStringLiteral("账户标签无效。"));

    QString issuer;
    QString name;
    label = cleanAccountText(label);
    // The label is already decoded, so "%3A" separates as well. The first colon counts:
    // "Acme:bob:x" gives issuer "Acme" and name "bob:x".
    const qsizetype colon = label.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        issuer = trimText(label.left(colon));
        name = trimText(label.mid(colon + 1));
    } else {
        name = label;
    }

    const auto decoded = decodeQuery(uri.query);
    if (!decoded) throw FormatError(uriError());
    const auto& parameters = *decoded;
    // The parameter takes precedence over the label's prefix, unless it is blank after cleaning.
    if (const auto issuerParameter = lastParameter(parameters, u"issuer")) {
        const QString trimmed = trimText(cleanAccountText(*issuerParameter));
        if (!trimmed.isEmpty()) issuer = trimmed;
    }

    // A missing parameter and a secret that normalizeSecret turns down end in the same message.
    const std::optional<QString> secret = normalizeSecret(lastParameter(parameters, u"secret"));
    if (!secret) throw FormatError(QStringLiteral("未找到密钥。"));

    Account account;
    account.id = newAccountId();
    account.name = name.isEmpty() ? QStringLiteral("Unknown") : name;
    account.issuer = issuer.isEmpty() ? QStringLiteral("Unknown") : issuer;
    account.secret = *secret;
    account.algorithm = lastParameter(parameters, u"algorithm").value_or(QStringLiteral("SHA1")).toUpper();
    // The inner default covers a missing parameter, the outer one a value that is no number:
    // "digits=abc" gives 6, while "digits=99" stays 99.
    account.digits =
        parseDecimal(lastParameter(parameters, u"digits").value_or(QStringLiteral("6"))).value_or(6);
    account.period =
        parseDecimal(lastParameter(parameters, u"period").value_or(QStringLiteral("30"))).value_or(30);
    return account;
}

Account parseOtpauthUri(const QString& text) { return acceptIncomingAccount(readOtpauthUriFields(text)); }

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
    // The secret goes first because it is written for every account, so the '?' does not depend on
    // whether there is an issuer.
    appendParameter(QLatin1String("secret"), normalizeSecret(account.secret).value_or(QString()), true);
    if (!account.issuer.isEmpty()) appendParameter(QLatin1String("issuer"), account.issuer, false);
    appendParameter(QLatin1String("algorithm"), account.algorithm.toUpper(), false);
    appendParameter(QLatin1String("digits"), QString::number(account.digits), false);
    appendParameter(QLatin1String("period"), QString::number(account.period), false);
    return uri;
}

} // namespace quillo
