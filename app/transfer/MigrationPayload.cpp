/*
 * Converts between Google Authenticator migration URIs and accounts. Reading takes the URI's data
 * parameter through Base64 to a Protobuf message, whose entries are each parsed by a nested
 * ProtoReader; writing runs the same steps the other way. The field numbers and codes in the
 * reading and writing halves must stay in step, or exported pages no longer read back. Malformed
 * data throws and ends the whole read, while an entry of an unsupported kind is only counted.
 */
#include "app/transfer/MigrationPayload.h"

#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/common/UriQuery.h"
#include "app/vault/AccountCheck.h"
#include "app/vault/Base32.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <optional>

namespace quillo {

namespace {

// The values are the low three bits of a field's tag.
enum WireType : int { Varint = 0, LengthDelimited = 2 };

// A read cursor over one message's bytes. Every read checks the remaining length first, so a hostile payload
// can only end in a FormatError.
class ProtoReader
{
public:
    // Keeps a view, not a copy: the bytes must outlive the reader and the views that readBytes()
    // returns.
    explicit ProtoReader(QByteArrayView data) : m_data(data) {}

    bool atEnd() const { return m_pos >= m_data.size(); }

    // Each byte carries seven bits, lowest group first, and a set high bit means another byte
    // follows: AC 02 gives 0x2C + (2 << 7) = 300. Ten bytes are the most a 64-bit value needs; the
    // tenth is shifted by 63, so only its lowest bit is kept.
    quint64 readVarint()
    {
        quint64 value = 0;
        int shift = 0;
        for (int count = 0; count < 10; ++count) {
            if (atEnd()) throw FormatError(QStringLiteral("Protobuf 数据意外结束。"));
            const auto byte = static_cast<quint8>(m_data[m_pos++]);
            if (shift < 64) value |= quint64(byte & 0x7F) << shift;
            shift += 7;
            if ((byte & 0x80) == 0) return value;
        }
        throw FormatError(QStringLiteral("Protobuf 变长整数无效。"));
    }

    // The field number and the wire type of the next field.
    std::pair<quint64, int> readTag()
    {
        const quint64 tag = readVarint();
        // Tag 0x12, for example, is field 2 with wire type 2.
        return {tag >> 3, int(tag & 7)};
    }

    // The bytes of a length-delimited field the reader uses.
    QByteArrayView readBytes()
    {
        // A length beyond the qint64 range turns negative in the cast and is refused below.
        // Comparing with the bytes left, instead of adding the length to m_pos, keeps the check
        // itself from overflowing.
        const qint64 length = static_cast<qint64>(readVarint());
        if (length < 0 || length > m_data.size() - m_pos)
            throw FormatError(QStringLiteral("Protobuf 变长字段无效。"));
        const QByteArrayView bytes = m_data.sliced(m_pos, length);
        m_pos += length;
        return bytes;
    }

    // Steps over a field the caller does not use. A varint has to be read to find its end; a wire
    // type other than the two above is an error, because the reader could not tell where the next
    // field starts.
    void skip(int wireType)
    {
        if (wireType == Varint) {
            readVarint();
        } else if (wireType == LengthDelimited) {
            const qint64 length = static_cast<qint64>(readVarint());
            if (length < 0 || length > m_data.size() - m_pos)
                throw FormatError(QStringLiteral("Protobuf 数据无效。"));
            m_pos += length;
        } else {
            throw FormatError(QStringLiteral("不支持的 Protobuf 类型：") + QString::number(wireType));
        }
    }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
};

// Runs before the value is read: with the wrong wire type, the reader would take the bytes for
// something else and lose its place in the message.
void expectWireType(quint64 field, int actual, int expected)
{
    if (actual != expected)
        throw FormatError(QStringLiteral("字段 ") + QString::number(field) +
                          QStringLiteral(" 的 Protobuf 类型异常：") + QString::number(actual) +
                          QStringLiteral("。"));
}

QString decodeUtf8Field(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Google 迁移数据中的名称不是有效的 UTF-8 文本。"));
    return text;
}

// A deterministic, non-negative hash of the secret text (31 bits), so that ids of one read differ.
qint64 secretHash(const QString& text)
{
    quint32 hash = 0;
    // Unsigned arithmetic, so a long text wraps around in a defined way. "AB" gives 65 * 31 + 66 =
    // 2081.
    for (const QChar c : text)
        hash = hash * 31 + c.unicode();
    return hash & 0x7FFFFFFF;
}

const QString unknownText() { return QStringLiteral("未知"); }

// `lastMicros` is the time used for the previous id of the same read: the time never repeats within one read,
// so two entries with the same secret still get different ids.
std::optional<Account> readEntry(QByteArrayView bytes, const Clock& clock, qint64& lastMicros)
{
    // Starts as 2, the TOTP code, so an entry without field 6 is taken as TOTP. The zeros below
    // lead to the defaults of six digits and SHA1.
    quint64 type = 2;
    quint64 digits = 0;
    quint64 algorithm = 0;
    QString name;
    QString issuer;
    QByteArray secret;

    ProtoReader reader(bytes);
    while (!reader.atEnd()) {
        const auto [field, wireType] = reader.readTag();
        switch (field) {
        case 1:
            expectWireType(field, wireType, LengthDelimited);
            secret = reader.readBytes().toByteArray();
            break;
        case 2:
            expectWireType(field, wireType, LengthDelimited);
            name = decodeUtf8Field(reader.readBytes());
            break;
        case 3:
            expectWireType(field, wireType, LengthDelimited);
            issuer = decodeUtf8Field(reader.readBytes());
            break;
        case 4:
            expectWireType(field, wireType, Varint);
            algorithm = reader.readVarint();
            break;
        case 5:
            expectWireType(field, wireType, Varint);
            digits = reader.readVarint();
            break;
        case 6:
            expectWireType(field, wireType, Varint);
            type = reader.readVarint();
            break;
        default:
            reader.skip(wireType);
        }
    }
    // The caller counts an absent result as unsupported. This is decided after the loop because
    // the fields may come in any order.
    if (type != 2 || secret.isEmpty()) return std::nullopt;

    Account account;
    account.secret = base32Encode(secret);
    // With the last id at 100 and the clock still at 100, or set back, this one gets 101.
    lastMicros = std::max(clock(), lastMicros + 1);
    account.id = QStringLiteral("ga-") + QString::number(lastMicros) + QLatin1Char('-') +
                 QString::number(secretHash(account.secret));
    account.name = name.isEmpty() ? unknownText() : name;
    account.issuer = issuer.isEmpty() ? unknownText() : issuer;
    switch (algorithm) {
    case 2:
        account.algorithm = QStringLiteral("SHA256");
        break;
    case 3:
        account.algorithm = QStringLiteral("SHA512");
        break;
    case 4:
        account.algorithm = QStringLiteral("MD5");
        break;
    default:
        account.algorithm = QStringLiteral("SHA1");
    }
    // The field holds a code, not a number of digits: 2 means eight, and any other value or a
    // missing field gives six.
    account.digits = digits == 2 ? 8 : 6;
    // No field read above carries a period, so it is fixed here.
    account.period = 30;
    // The same check as every other way in (it cleans the names; what it refused would count as
    // unsupported).
    return checkIncomingAccount(account).account;
}

// Accepts both Base64 alphabets, escapes of Base64 characters that survived query decoding, and missing
// padding.
std::optional<QByteArray> decodeLenientBase64(QString text)
{
    // Query decoding can turn a plus into a space; this puts it back before the alphabet is
    // checked.
    text.replace(QLatin1Char(' '), QLatin1Char('+'));
    text.replace(QStringLiteral("%2B"), QStringLiteral("+"), Qt::CaseInsensitive);
    text.replace(QStringLiteral("%2F"), QStringLiteral("/"), Qt::CaseInsensitive);
    text.replace(QStringLiteral("%3D"), QStringLiteral("="), Qt::CaseInsensitive);
    text.replace(QLatin1Char('-'), QLatin1Char('+'));
    text.replace(QLatin1Char('_'), QLatin1Char('/'));

    // Padding is cut off here and rebuilt below, so input with full, partial or no padding takes
    // the same path.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char('='))
        --end;
    if (text.size() - end > 2) return std::nullopt;
    QByteArray body;
    body.reserve(end + 2);
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool valid = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                           c == u'+' || c == u'/';
        if (!valid) return std::nullopt;
        body.append(char(c));
    }
    // One leftover character holds only six bits, less than a byte, so no padding could complete
    // it. A body of 6 characters gets two "=".
    if (body.size() % 4 == 1) return std::nullopt;
    while (body.size() % 4 != 0)
        body.append('=');
    auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// The reverse of readVarint(): 300 becomes AC 02, and 0 still writes one byte.
void writeVarint(QByteArray& out, quint64 value)
{
    while (value > 127) {
        out.append(char((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

void writeLengthDelimited(QByteArray& out, int field, const QByteArray& bytes)
{
    // The tag, then the byte count, then the bytes. Field 1 gives the tag 1 << 3 | 2 = 0x0A.
    writeVarint(out, quint64(field) << 3 | LengthDelimited);
    writeVarint(out, quint64(bytes.size()));
    out.append(bytes);
}

void writeVarintField(QByteArray& out, int field, quint64 value)
{
    writeVarint(out, quint64(field) << 3 | Varint);
    writeVarint(out, value);
}

// Writes the codes that readEntry() understands. An empty name or issuer is left out, and so reads
// back as 未知. An undecodable secret throws, which ends the whole export.
QByteArray encodeEntry(const Account& account)
{
    QByteArray entry;
    writeLengthDelimited(entry, 1, base32DecodeStrict(account.secret));
    if (!account.name.isEmpty()) writeLengthDelimited(entry, 2, account.name.toUtf8());
    if (!account.issuer.isEmpty()) writeLengthDelimited(entry, 3, account.issuer.toUtf8());
    const QString algorithm = account.algorithm.toUpper();
    writeVarintField(entry, 4, algorithm == u"SHA256" ? 2 : algorithm == u"SHA512" ? 3 : 1);
    writeVarintField(entry, 5, account.digits == 8 ? 2 : 1);
    writeVarintField(entry, 6, 2);
    return entry;
}

} // namespace

MigrationReadResult readMigrationUri(const QString& text, const Clock& clock)
{
    const QUrl url(trimText(text), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != u"otpauth-migration")
        throw FormatError(QStringLiteral("Google 迁移链接无效。"));

    // Taken still encoded, so that an escaped "&" inside a value is not yet a bare separator when
    // the query is searched.
    const std::optional<QString> data = queryParameter(url.query(QUrl::FullyEncoded), QStringLiteral("data"));
    if (!data || data->isEmpty()) throw FormatError(QStringLiteral("Google 迁移链接缺少数据。"));
    const std::optional<QByteArray> payload = decodeLenientBase64(*data);
    if (!payload) throw FormatError(QStringLiteral("Google 迁移数据编码无效，请重新导出二维码。"));

    MigrationReadResult result;
    result.batchSize = 0;
    // The lowest value lets the first id take the clock's time unchanged, and adding 1 to it
    // cannot overflow. The variable is shared by the entries of this read.
    qint64 lastMicros = std::numeric_limits<qint64>::min();
    ProtoReader reader(*payload);
    while (!reader.atEnd()) {
        const auto [field, wireType] = reader.readTag();
        switch (field) {
        case 1:
            expectWireType(field, wireType, LengthDelimited);
            if (std::optional<Account> account = readEntry(reader.readBytes(), clock, lastMicros))
                result.accounts.append(std::move(*account));
            else
                ++result.unsupportedCount;
            break;
        case 3:
            expectWireType(field, wireType, Varint);
            result.batchSize = static_cast<qint64>(reader.readVarint());
            break;
        case 4:
            expectWireType(field, wireType, Varint);
            result.batchIndex = static_cast<qint64>(reader.readVarint());
            break;
        case 5:
            expectWireType(field, wireType, Varint);
            result.batchId = static_cast<qint64>(reader.readVarint());
            break;
        default:
            // Field 2, which buildMigrationPages() writes, also lands here and is ignored.
            reader.skip(wireType);
        }
    }
    // A missing, zero or negative size means a batch of one, which keeps the promise of at least 1
    // in the result.
    if (result.batchSize <= 0) result.batchSize = 1;
    return result;
}

QList<MigrationPage> buildMigrationPages(const QList<Account>& accounts, const Clock& clock)
{
    QList<Account> compatible;
    // Filtered before paging, so that the page count and the page limits cover only accounts that
    // are written.
    for (const Account& account : accounts)
        if (isMigrationCompatible(account)) compatible.append(account);
    if (compatible.isEmpty()) return {};

    // Rounds up: 23 accounts give (23 + 9) / 10 = 3 pages, and 10 give 1.
    const int pageCount = int((compatible.size() + migrationAccountsPerPage - 1) / migrationAccountsPerPage);
    // Read once, before the loop, because the collector refuses a page whose id differs from the
    // first. The mask keeps the id non-negative and within 31 bits.
    const quint64 batchId = quint64(clock() / 1000) & 0x7FFFFFFF;

    QList<MigrationPage> pages;
    for (int index = 0; index < pageCount; ++index) {
        MigrationPage page;
        page.pageIndex = index;
        page.pageCount = pageCount;
        // mid() stops at the end of the list, so the third page of 23 accounts holds 3.
        page.accounts = compatible.mid(qsizetype(index) * migrationAccountsPerPage, migrationAccountsPerPage);

        QByteArray payload;
        for (const Account& account : page.accounts)
            writeLengthDelimited(payload, 1, encodeEntry(account));
        writeVarintField(payload, 2, 1);
        writeVarintField(payload, 3, quint64(pageCount));
        writeVarintField(payload, 4, quint64(index));
        writeVarintField(payload, 5, batchId);

        // The URL alphabet without padding needs no escaping in a query; decodeLenientBase64()
        // accepts both.
        page.uri = QStringLiteral("otpauth-migration://offline?data=") +
                   QString::fromLatin1(
                       payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        pages.append(std::move(page));
    }
    return pages;
}

} // namespace quillo
