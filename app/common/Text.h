#pragma once

#include <QString>

#include <optional>
#include <string>

namespace quillo {

// Removes Unicode white space and the byte-order mark U+FEFF at both ends.
QString trimText(const QString& text);

// The text as a terminal may show it: C0 and C1 control characters, the line and paragraph separators,
// the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and lone
// surrogates are written as escapes ("\x1b", "\u202e"), so that nothing read from a file or the service
// can move the cursor, set the clipboard, change the colours or reorder a line. Other text is unchanged.
QString terminalSafeText(const QString& text);

// Decodes UTF-8, failing with a FormatError on malformed input instead of substituting characters.
QString decodeUtf8Strict(const QByteArray& bytes);

inline std::string toStd(const QString& text) { return text.toStdString(); }
inline QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Time as ISO-8601 text in UTC with milliseconds and "Z", the form kept in the store.
QString isoTimestampUtc(qint64 micros);

} // namespace quillo
