// A quick reader for well-formed JSON. The store and the vault text are mostly long strings full of escaped
// quotation marks, which nlohmann's lexer reads a character at a time through several calls; this reader
// copies runs of plain characters at once. It builds exactly the values nlohmann would (same number kinds,
// the last of repeated names wins at the place of the first; a long object finds repeated names through a
// hash of them, so that reading stays linear in the text) and declines everything else: any text it
// does not accept goes to nlohmann, which gives the error message or, for the rare text only it accepts
// (a byte-order mark, a number beyond 64 bits), the value.
#include "app/common/Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;

// Characters a string holds as they are: printable ASCII but the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainTable = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[size_t(c)] = c != '"' && c != '\\';
    return table;
}();

using Members = std::vector<std::pair<std::string, Json>>;

// The positions of an object's members by name, to find a repeated name without comparing it with every
// member before it (an object of n members would cost n² comparisons: the pending changes of a large vault).
class NameIndex
{
public:
    explicit NameIndex(const Members& members) : m_positions(16, Hash{&members}, Equal{&members}) {}

    // Adds the name of members[i]: the position of the earlier member of that name, else i.
    size_t insert(size_t i) { return *m_positions.insert(i).first; }
    void clear() { m_positions.clear(); }

private:
    struct Hash
    {
        const Members* members;
        size_t operator()(size_t i) const { return std::hash<std::string_view>()((*members)[i].first); }
    };
    struct Equal
    {
        const Members* members;
        bool operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    std::unordered_set<size_t, Hash, Equal> m_positions;
};

// Below this many members a name is looked for one by one, which costs less than hashing it.
constexpr size_t kIndexFrom = 16;

class Reader
{
public:
    Reader(const char* begin, const char* end)
        : m_p(begin), m_end(end), m_members(size_t(kMaxJsonDepth)), m_indexes(size_t(kMaxJsonDepth))
    {
    }

    // Members of the outermost object with these names are checked as usual but not built.
    void leaveOut(const std::vector<std::string>& names) { m_leftOut = &names; }

    bool document(Json& out)
    {
        skipSpace();
        if (!value(out)) return false;
        skipSpace();
        return m_p == m_end;
    }

    // A document that is an array, element by element; the first exception of `hand` is kept in `failure`
    // and stops the handing, not the reading.
    bool arrayDocument(const std::function<void(const Json&)>& hand, std::exception_ptr& failure)
    {
        skipSpace();
        if (m_p >= m_end || *m_p != '[' || !enter()) return false;
        skipSpace();
        if (!take(']')) {
            do {
                skipSpace();
                Json element;
                if (!value(element)) return false;
                if (!failure) {
                    try {
                        hand(element);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                skipSpace();
            } while (take(','));
            if (!take(']')) return false;
        }
        --m_depth;
        skipSpace();
        return m_p == m_end;
    }

private:
    const char* m_p;
    const char* m_end;
    int m_depth = 0;
    std::vector<Members> m_members;
    std::vector<std::unique_ptr<NameIndex>> m_indexes; // per depth, made for the first long object there
    const std::vector<std::string>* m_leftOut = nullptr;

    bool isLeftOut(const std::string& name) const
    {
        return m_depth == 1 && m_leftOut &&
               std::find(m_leftOut->begin(), m_leftOut->end(), name) != m_leftOut->end();
    }

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    bool take(char c)
    {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word)
    {
        if (size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) return false;
        m_p += word.size();
        return true;
    }

    bool value(Json& out)
    {
        if (m_p >= m_end) return false;
        switch (*m_p) {
        case '{':
            return object(out);
        case '[':
            return array(out);
        case '"': {
            ++m_p;
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool enter()
    {
        ++m_p;
        return ++m_depth <= kMaxJsonDepth;
    }

    bool object(Json& out)
    {
        if (!enter()) return false;
        // Members gather in a buffer kept per depth and move into an object of the right size at the end:
        // the object's own vector would copy its (const) names each time it grows.
        Members& members = m_members[size_t(m_depth) - 1];
        members.clear();
        NameIndex* index = nullptr;
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                std::string name;
                if (!take('"') || !string(name)) return false;
                skipSpace();
                if (!take(':')) return false;
                skipSpace();
                if (isLeftOut(name)) {
                    if (!skipValue()) return false;
                    skipSpace();
                    continue;
                }
                Json member;
                if (!value(member)) return false;
                members.emplace_back(std::move(name), std::move(member));
                // A repeated name keeps its first place and takes the last value, as nlohmann does.
                const size_t last = members.size() - 1;
                size_t same = last;
                if (index) {
                    same = index->insert(last);
                } else {
                    for (size_t i = 0; i < last && same == last; ++i)
                        if (members[i].first == members[last].first) same = i;
                    if (same == last && members.size() == kIndexFrom) index = indexFor(members);
                }
                if (same != last) {
                    members[same].second = std::move(members[last].second);
                    members.pop_back();
                }
                skipSpace();
            } while (take(','));
            if (!take('}')) return false;
        }
        if (index) index->clear();
        out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        object.reserve(members.size());
        for (auto& [name, member] : members)
            object.emplace_back(std::move(name), std::move(member));
        members.clear();
        --m_depth;
        return true;
    }

    // The index of the current depth, holding the names of `members` (all different so far).
    NameIndex* indexFor(const Members& members)
    {
        std::unique_ptr<NameIndex>& index = m_indexes[size_t(m_depth) - 1];
        if (!index) index = std::make_unique<NameIndex>(members);
        for (size_t i = 0; i < members.size(); ++i)
            index->insert(i);
        return index.get();
    }

    bool array(Json& out)
    {
        if (!enter()) return false;
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        skipSpace();
        if (!take(']')) {
            do {
                skipSpace();
                elements.emplace_back();
                if (!value(elements.back())) return false;
                skipSpace();
            } while (take(','));
            if (!take(']')) return false;
        }
        --m_depth;
        return true;
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& out)
    {
        if (m_end - m_p < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(m_p[i]);
            if (digit < 0) return false;
            out = out << 4 | unsigned(digit);
        }
        m_p += 4;
        return true;
    }

    static void appendUtf8(char*& to, unsigned codePoint)
    {
        if (codePoint < 0x80) {
            *to++ = char(codePoint);
        } else if (codePoint < 0x800) {
            *to++ = char(0xC0 | codePoint >> 6);
            *to++ = char(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            *to++ = char(0xE0 | codePoint >> 12);
            *to++ = char(0x80 | (codePoint >> 6 & 0x3F));
            *to++ = char(0x80 | (codePoint & 0x3F));
        } else {
            *to++ = char(0xF0 | codePoint >> 18);
            *to++ = char(0x80 | (codePoint >> 12 & 0x3F));
            *to++ = char(0x80 | (codePoint >> 6 & 0x3F));
            *to++ = char(0x80 | (codePoint & 0x3F));
        }
    }

    // After the backslash; never writes more than it read.
    bool escape(char*& to)
    {
        if (m_p >= m_end) return false;
        const char c = *m_p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            *to++ = c;
            return true;
        case 'b':
            *to++ = '\b';
            return true;
        case 'f':
            *to++ = '\f';
            return true;
        case 'n':
            *to++ = '\n';
            return true;
        case 'r':
            *to++ = '\r';
            return true;
        case 't':
            *to++ = '\t';
            return true;
        case 'u': {
            unsigned unit = 0;
            if (!hex4(unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false; // a low surrogate alone
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned low = 0;
                if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(to, unit);
            return true;
        }
        default:
            return false;
        }
    }

    // Length of the well-formed UTF-8 sequence starting at m_p (its first byte is 0x80 or above), or 0.
    size_t utf8Sequence() const
    {
        const auto at = [this](size_t i) { return i < size_t(m_end - m_p) ? uint8_t(m_p[i]) : 0; };
        const auto continuation = [](uint8_t b, uint8_t low = 0x80, uint8_t high = 0xBF) {
            return b >= low && b <= high;
        };
        const uint8_t lead = at(0);
        if (lead >= 0xC2 && lead <= 0xDF) return continuation(at(1)) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
            const uint8_t high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
            return continuation(at(1), low, high) && continuation(at(2)) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
            const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
            return continuation(at(1), low, high) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
        }
        return 0;
    }

    // After the opening quotation mark. The text between the quotation marks is at least as long as the
    // string it spells, so the string is sized once and written through a pointer.
    bool string(std::string& out)
    {
        const char* close = m_p;
        for (;;) {
            while (close < m_end && kPlainTable[uint8_t(*close)])
                ++close;
            if (close >= m_end) return false;
            if (*close == '"') break;
            if (*close == '\\') {
                close += 2; // the escaped character is checked below; a quotation mark there does not close
            } else {
                ++close; // control characters and UTF-8 are checked below
            }
        }
        out.resize(size_t(close - m_p));
        char* to = out.data();
        const char* run = m_p;
        while (m_p < close) {
            while (m_p < close && kPlainTable[uint8_t(*m_p)])
                ++m_p;
            if (m_p > run) {
                std::memcpy(to, run, size_t(m_p - run));
                to += m_p - run;
            }
            if (m_p >= close) break;
            const uint8_t c = uint8_t(*m_p);
            if (c == '\\') {
                ++m_p;
                if (!escape(to)) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                const size_t length = utf8Sequence();
                if (length == 0 || m_p + length > close) return false;
                std::memcpy(to, m_p, length);
                to += length;
                m_p += length;
            }
            run = m_p;
        }
        if (m_p != close) return false; // an escape ran past the closing quotation mark
        out.resize(size_t(to - out.data()));
        ++m_p;
        return true;
    }

    // A value checked as value() would read it, without building it: a left-out member costs a scan.
    bool skipValue()
    {
        if (m_p >= m_end) return false;
        switch (*m_p) {
        case '{':
        case '[': {
            const char close = *m_p == '{' ? '}' : ']';
            const bool members = close == '}';
            if (!enter()) return false;
            skipSpace();
            if (!take(close)) {
                do {
                    skipSpace();
                    if (members) {
                        if (!take('"') || !skipString()) return false;
                        skipSpace();
                        if (!take(':')) return false;
                        skipSpace();
                    }
                    if (!skipValue()) return false;
                    skipSpace();
                } while (take(','));
                if (!take(close)) return false;
            }
            --m_depth;
            return true;
        }
        case '"':
            ++m_p;
            return skipString();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            Json unused;
            return number(unused);
        }
        }
    }

    // After the opening quotation mark: the checks of string() without the copy.
    bool skipString()
    {
        for (;;) {
            while (m_p < m_end && kPlainTable[uint8_t(*m_p)])
                ++m_p;
            if (m_p >= m_end) return false;
            const uint8_t c = uint8_t(*m_p);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c == '\\') {
                ++m_p;
                char scratch[4];
                char* to = scratch;
                if (!escape(to)) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                const size_t length = utf8Sequence();
                if (length == 0) return false;
                m_p += length;
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool digits()
    {
        if (m_p >= m_end || !isDigit(*m_p)) return false;
        while (m_p < m_end && isDigit(*m_p))
            ++m_p;
        return true;
    }

    bool number(Json& out)
    {
        const char* start = m_p;
        const bool negative = take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (!digits()) return false;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            integer = false;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // nlohmann keeps a non-negative integer unsigned and a negative one signed; a value out of range
        // (too large, or a float it would flag or round to zero) is left to it.
        if (integer && negative) {
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(start, m_p, number);
            if (error != std::errc() || end != m_p) return false;
            out = number;
        } else if (integer) {
            std::uint64_t number = 0;
            const auto [end, error] = std::from_chars(start, m_p, number);
            if (error != std::errc() || end != m_p) return false;
            out = number;
        } else {
            double number = 0;
            const auto [end, error] = std::from_chars(start, m_p, number);
            if (error != std::errc() || end != m_p) return false;
            out = number;
        }
        return true;
    }
};

} // namespace

std::optional<nlohmann::ordered_json> parseWellFormedJson(std::string_view utf8)
{
    std::optional<Json> result(std::in_place);
    Reader reader(utf8.data(), utf8.data() + utf8.size());
    if (!reader.document(*result)) return std::nullopt;
    return result;
}

std::optional<nlohmann::ordered_json> parseWellFormedJsonWithout(std::string_view utf8,
                                                                 const std::vector<std::string>& leftOut)
{
    std::optional<Json> result(std::in_place);
    Reader reader(utf8.data(), utf8.data() + utf8.size());
    reader.leaveOut(leftOut);
    if (!reader.document(*result)) return std::nullopt;
    return result;
}

bool forEachWellFormedJsonElement(std::string_view utf8,
                                  const std::function<void(const nlohmann::ordered_json&)>& take)
{
    std::exception_ptr failure;
    Reader reader(utf8.data(), utf8.data() + utf8.size());
    if (!reader.arrayDocument(take, failure)) return false;
    if (failure) std::rethrow_exception(failure);
    return true;
}

} // namespace quillo
