#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

// The deepest nesting of arrays and objects accepted from any file or answer. Every document of this
// system stays within a handful of levels; deeper text would only exhaust the stack of the recursive
// copy and encode steps.
inline constexpr int kMaxJsonDepth = 128;

// Raises FormatError when arrays and objects in the text nest deeper than `limit`.
void checkJsonDepth(std::string_view text, int limit = kMaxJsonDepth);

// Parses JSON text (UTF-8), refusing nesting deeper than kMaxJsonDepth. Malformed text raises FormatError
// carrying the parser's own message.
nlohmann::ordered_json parseJson(std::string_view utf8);
nlohmann::ordered_json parseJson(const QString& text);

// The same value as parseJson for well-formed UTF-8 JSON within kMaxJsonDepth, read several times faster;
// absent for anything else (malformed or overlong text, a byte-order mark, a number beyond 64 bits), which
// parseJson then reads or explains. Accepting a text also means its bytes are valid UTF-8.
std::optional<nlohmann::ordered_json> parseWellFormedJson(std::string_view utf8);

// parseWellFormedJson for a reader that needs only part of an object: the outermost object's members named
// in `leftOut` are checked all the same (the text is accepted or declined exactly as by parseWellFormedJson)
// but left out of the value, which saves building what may be most of the document.
std::optional<nlohmann::ordered_json> parseWellFormedJsonWithout(std::string_view utf8,
                                                                 const std::vector<std::string>& leftOut);

// Hands each element of a JSON array to `take` as it is read, so that a long array never exists whole in
// memory. False when the text is not an array parseWellFormedJson would accept (what was handed is then to be
// dropped, and the text read with parseJson). Once the whole text is known to be well formed, the first
// exception `take` raised is raised again; the elements after it are read but not handed.
bool forEachWellFormedJsonElement(std::string_view utf8,
                                  const std::function<void(const nlohmann::ordered_json&)>& take);

// Encodes JSON as UTF-8 with non-ASCII characters unescaped: compact for indent < 0, else indented by
// `indent` spaces per level with ": " between a member's name and value.
QByteArray dumpJson(const nlohmann::ordered_json& value, int indent = -1);
QString dumpJsonText(const nlohmann::ordered_json& value, int indent = -1);

} // namespace quillo
