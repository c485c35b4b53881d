#pragma once

#include <QString>
#include <optional>

namespace quillo {

// The form-decoded value of the first query parameter with this exact name ("+" is a space, %XX are UTF-8
// bytes), or absent. The query is given as it stands in the URI, without the "?".
std::optional<QString> queryParameter(const QString& encodedQuery, const QString& name);

} // namespace quillo
