#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace quillo {

// Parses JSON text (UTF-8). Malformed text raises FormatError carrying the parser's own message.
nlohmann::ordered_json parseJson(std::string_view utf8);
nlohmann::ordered_json parseJson(const QString& text);

// Encodes JSON as UTF-8 with non-ASCII characters unescaped: compact for indent < 0, else indented by
// `indent` spaces per level with ": " between a member's name and value.
QByteArray dumpJson(const nlohmann::ordered_json& value, int indent = -1);
QString dumpJsonText(const nlohmann::ordered_json& value, int indent = -1);

} // namespace quillo
