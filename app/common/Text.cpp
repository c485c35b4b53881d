#include "app/common/Text.h"

#include "app/common/Errors.h"

#include <QDateTime>
#include <QStringDecoder>

namespace quillo {

namespace {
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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(QStringLiteral("文件不是有效的 UTF-8 文本。"));
    return text;
}

QString isoTimestampUtc(qint64 micros)
{
    return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace quillo
