/*
 * Encodes the outcome of a method call and passes the bytes to the reply, which keeps the first
 * answer.
 */
#include "embedding/MethodResult.h"

#include "embedding/StandardMethodCodec.h"

namespace quillo {

void MethodResult::success(const EncodableValue& result) const
{
    // Only saves the encoding; the reply's own atomic flag settles a race.
    if (answered()) return;
    m_reply(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const QString& code, const std::optional<QString>& message,
                         const EncodableValue& details) const
{
    if (answered()) return;
    m_reply(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const { m_reply(std::nullopt); }

} // namespace quillo
