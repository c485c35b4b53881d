#pragma once

#include "embedding/BinaryMessenger.h"
#include "embedding/EncodableValue.h"

#include <QString>

#include <optional>

namespace quillo {

// The answer side of one method call. Copyable (copies share the call) and usable from any thread.
// The first of success / error / notImplemented answers the call; later answers are ignored. If every
// copy is dropped without an answer, the caller receives not-implemented instead of waiting forever.
class MethodResult
{
public:
    explicit MethodResult(BinaryMessenger::Reply reply) : m_reply(std::move(reply)) {}

    void success(const EncodableValue& result = {}) const;
    void error(const QString& code, const std::optional<QString>& message = std::nullopt,
               const EncodableValue& details = {}) const;
    void notImplemented() const;
    bool answered() const { return m_reply.answered(); }

private:
    BinaryMessenger::Reply m_reply;
};

} // namespace quillo
