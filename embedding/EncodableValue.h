#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quillo {

class EncodableValue;

// A list of values, and a map kept as key/value pairs in the order they were written (keys may be of any
// type, as on the wire; a lookup takes the first matching key).
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

// One value that crosses a channel: null, a boolean, a 32- or 64-bit integer, a double, a text, a byte
// array, a list or a map. Values are copied on both sides of a channel, never shared.
//
// The constructors are explicit about width: `EncodableValue(5)` is a 32-bit integer,
// `EncodableValue(qint64{5})` a 64-bit one. A C string is refused (it would silently become a boolean).
class EncodableValue
{
public:
    enum class Type { Null, Bool, Int32, Int64, Double, String, Bytes, List, Map };

    EncodableValue() = default;
    EncodableValue(bool value) : m_value(value) {}
    EncodableValue(qint32 value) : m_value(value) {}
    EncodableValue(qint64 value) : m_value(value) {}
    EncodableValue(double value) : m_value(value) {}
    EncodableValue(QString value) : m_value(std::move(value)) {}
    EncodableValue(QByteArray value) : m_value(std::move(value)) {}
    EncodableValue(EncodableList value) : m_value(std::move(value)) {}
    EncodableValue(EncodableMap value) : m_value(std::move(value)) {}
    EncodableValue(const char*) = delete;

    Type type() const { return static_cast<Type>(m_value.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isInteger() const { return type() == Type::Int32 || type() == Type::Int64; }

    // Typed access; each returns nullptr when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&m_value); }
    const double* asDouble() const { return std::get_if<double>(&m_value); }
    const QString* asString() const { return std::get_if<QString>(&m_value); }
    const QByteArray* asBytes() const { return std::get_if<QByteArray>(&m_value); }
    const EncodableList* asList() const { return std::get_if<EncodableList>(&m_value); }
    const EncodableMap* asMap() const { return std::get_if<EncodableMap>(&m_value); }
    // Either integer width, widened; absent for anything else.
    std::optional<qint64> asInteger() const;

    // For a map: the value of the first entry whose key equals `key`, or nullptr.
    const EncodableValue* find(const EncodableValue& key) const;

    friend bool operator==(const EncodableValue& a, const EncodableValue& b);

private:
    std::variant<std::monostate, bool, qint32, qint64, double, QString, QByteArray, EncodableList,
                 EncodableMap>
        m_value;
};

} // namespace quillo
