/*
 * Builds the text of each channel exception in its constructor and keeps it as UTF-8 bytes, so
 * what() can return a pointer that lives as long as the exception.
 */
#include "embedding/ChannelErrors.h"

namespace quillo {

CodecError::CodecError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

PlatformException::PlatformException(QString code, std::optional<QString> message, EncodableValue details)
    : m_code(std::move(code)), m_message(std::move(message)), m_details(std::move(details))
{
    // Code "io" with message "gone" gives PlatformException(io, gone); details stay out.
    QString text = u"PlatformException(" + m_code;
    if (m_message) text += u", " + *m_message;
    text += u')';
    m_text = text.toUtf8();
}

MethodNotImplemented::MethodNotImplemented(QString channel, QString method)
    : m_channel(std::move(channel)), m_method(std::move(method))
{
    m_text = (u"No implementation found for method " + m_method + u" on channel " + m_channel).toUtf8();
}

} // namespace quillo
