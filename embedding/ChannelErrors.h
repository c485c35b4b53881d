#pragma once

#include "embedding/EncodableValue.h"

#include <QString>

#include <exception>

namespace quillo {

// Bytes on a channel that the codec cannot read (truncated, unknown type byte, trailing garbage).
class CodecError : public std::exception
{
public:
    explicit CodecError(QString message);
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The error answer of a method call: a code, an optional message and optional details.
class PlatformException : public std::exception
{
public:
    PlatformException(QString code, std::optional<QString> message, EncodableValue details);
    const QString& code() const noexcept { return m_code; }
    const std::optional<QString>& message() const noexcept { return m_message; }
    const EncodableValue& details() const noexcept { return m_details; }
    const char* what() const noexcept override { return m_text.constData(); }

private:
    QString m_code;
    std::optional<QString> m_message;
    EncodableValue m_details;
    QByteArray m_text;
};

// The other side has no handler for the channel, or its handler does not know the method.
class MethodNotImplemented : public std::exception
{
public:
    MethodNotImplemented(QString channel, QString method);
    const QString& channel() const noexcept { return m_channel; }
    const QString& method() const noexcept { return m_method; }
    const char* what() const noexcept override { return m_text.constData(); }

private:
    QString m_channel;
    QString m_method;
    QByteArray m_text;
};

} // namespace quillo
