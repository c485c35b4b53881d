#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

namespace quillo {

// Decodes %XX sequences (and "+" as a space when `form`) as UTF-8; absent on malformed UTF-8. A "%" not
// followed by two hex digits stays as it is.
std::optional<QString> percentDecode(QStringView text, bool form);

// The form-decoded parameters of a query (as it stands in the URI, without the "?") in order of
// appearance; "name" without "=" has the empty value. Absent when a name or value is not UTF-8.
std::optional<std::vector<std::pair<QString, QString>>> decodeQuery(QStringView encodedQuery);

// The value of the parameter with this exact name; when the name repeats, the last one counts.
std::optional<QString> lastParameter(const std::vector<std::pair<QString, QString>>& parameters,
                                     QStringView name);

// decodeQuery and lastParameter in one: absent when the parameter is missing or the query is malformed.
std::optional<QString> queryParameter(const QString& encodedQuery, const QString& name);

} // namespace quillo
