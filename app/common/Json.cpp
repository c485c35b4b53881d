/*
 * Turns JSON text into ordered values and back, reporting failures as FormatError. parseJson tries
 * the quick reader first; text it declines is scanned for depth and then given to nlohmann.
 */
#include "app/common/Json.h"

#include "app/common/Errors.h"

#include <nlohmann/json.hpp>

namespace quillo {

void checkJsonDepth(std::string_view text, int limit)
{
    // Brackets inside strings do not count; an escaped quotation mark does not end a string.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                throw FormatError(QStringLiteral("JSON 格式无效：嵌套超过 %1 层。").arg(limit));
        } else if (c == ']' || c == '}') {
            // Brackets are counted, not paired: a lone "]" takes the depth to -1, and refusing
            // such text is left to the parser.
            --depth;
        }
    }
}

nlohmann::ordered_json parseJson(std::string_view utf8)
{
    if (std::optional<nlohmann::ordered_json> value = parseWellFormedJson(utf8)) return std::move(*value);
    // The quick reader declines too deep text just as it does malformed text, so the limit is
    // enforced here before nlohmann builds anything.
    checkJsonDepth(utf8);
    try {
        return nlohmann::ordered_json::parse(utf8.begin(), utf8.end());
    } catch (const nlohmann::ordered_json::exception& e) {
        // The parser quotes the text it last read, which may be part of a secret: leave that out.
        std::string message = e.what();
        const size_t quote = message.find("; last read: '");
        if (quote != std::string::npos) {
            // The cut ends at the last "; expected ", since the quoted text may hold one itself:
            // "bad; last read: 'xy'; expected ':'" becomes "bad; expected ':'".
            const size_t expected = message.rfind("; expected ");
            message.erase(quote, expected != std::string::npos && expected > quote ? expected - quote
                                                                                   : std::string::npos);
        }
        throw FormatError(QStringLiteral("JSON 格式无效：") + QString::fromStdString(message));
    }
}

nlohmann::ordered_json parseJson(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return parseJson(std::string_view(utf8.constData(), size_t(utf8.size())));
}

QByteArray dumpJson(const nlohmann::ordered_json& value, int indent)
{
    try {
        // With its default strict handling, dump throws when a string is not valid UTF-8.
        const std::string text = value.dump(indent);
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (const nlohmann::ordered_json::exception& e) {
        throw FormatError(QStringLiteral("JSON 无法编码：") + QString::fromUtf8(e.what()));
    }
}

QString dumpJsonText(const nlohmann::ordered_json& value, int indent)
{
    return QString::fromUtf8(dumpJson(value, indent));
}

} // namespace quillo
