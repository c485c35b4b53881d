#include "app/transfer/UriQuery.h"

#include <QByteArray>
#include <QList>

namespace quillo {

namespace {
QString formDecode(QStringView component)
{
    QByteArray bytes = component.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}
} // namespace

std::optional<QString> queryParameter(const QString& encodedQuery, const QString& name)
{
    for (const QStringView pair : QStringView(encodedQuery).split(QLatin1Char('&'))) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QStringView key = equals < 0 ? pair : pair.first(equals);
        if (formDecode(key) != name) continue;
        return equals < 0 ? QString() : formDecode(pair.sliced(equals + 1));
    }
    return std::nullopt;
}

} // namespace quillo
