#pragma once

#include <QString>

#include <optional>
#include <string>

namespace quillo {

// Removes Unicode white space and the byte-order mark U+FEFF at both ends.
QString trimText(const QString& text);

// Decodes UTF-8, failing with a FormatError on malformed input instead of substituting characters.
QString decodeUtf8Strict(const QByteArray& bytes);

inline std::string toStd(const QString& text) { return text.toStdString(); }
inline QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Time as ISO-8601 text in UTC with milliseconds and "Z", the form kept in the store.
QString isoTimestampUtc(qint64 micros);

} // namespace quillo
