#pragma once

#include "app/common/Errors.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <initializer_list>
#include <ostream>
#include <string>

// Readable values in failure messages (never used for secrets: those are compared with EXPECT_TRUE).
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

using namespace Qt::Literals::StringLiterals;

namespace quillo::test {

inline QByteArray bytesOf(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (const int b : bytes)
        out.append(char(b));
    return out;
}

// The message of the QuilloError that the call raises, "<no error>" when it returns, or the text of any other
// exception (which the tests treat as a fault).
template <typename F> QString formatErrorOf(F&& call)
{
    try {
        call();
    } catch (const QuilloError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return u"<foreign exception> "_s + QString::fromUtf8(error.what());
    }
    return u"<no error>"_s;
}

inline QByteArray fixtureBytes(const QString& name)
{
    QFile file(QStringLiteral(QUILLO_TRANSFER_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing fixture>");
    return file.readAll();
}

} // namespace quillo::test
