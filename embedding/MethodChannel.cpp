#include "embedding/MethodChannel.h"

#include "embedding/ChannelErrors.h"

#include <coroutine>
#include <memory>

namespace quillo {

namespace {

// Suspends until the messenger delivers the reply; the messenger always delivers it from its event
// loop, never from inside send(), so resuming there is safe.
struct ReplyAwaiter
{
    QPointer<BinaryMessenger> messenger;
    QString channel;
    QByteArray message;
    std::shared_ptr<std::optional<QByteArray>> reply = std::make_shared<std::optional<QByteArray>>();
    bool noMessenger = false;

    bool await_ready() noexcept
    {
        noMessenger = messenger.isNull();
        return noMessenger;
    }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        messenger->send(channel, std::move(message),
                        [reply = reply, waiting](std::optional<QByteArray> answer) {
                            *reply = std::move(answer);
                            waiting.resume();
                        });
    }
    std::optional<QByteArray> await_resume() { return std::move(*reply); }
};

} // namespace

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name)
    : m_messenger(&messenger), m_name(std::move(name))
{
}

QCoro::Task<EncodableValue> MethodChannel::invokeMethod(QString method, EncodableValue arguments)
{
    // Only locals after this point: the channel may be destroyed while the call is in flight.
    const QString channel = m_name;
    const QByteArray message = StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
    // A named awaiter: g++ 12 mishandles the lifetime of awaiter temporaries inside co_await.
    ReplyAwaiter awaiter{m_messenger, channel, message};
    const std::optional<QByteArray> reply = co_await awaiter;
    if (!reply || reply->isEmpty()) throw MethodNotImplemented(channel, method);
    co_return StandardMethodCodec::decodeEnvelope(*reply);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    if (!m_messenger) return;
    if (!handler) {
        m_messenger->setMessageHandler(m_name, {});
        return;
    }
    m_messenger->setMessageHandler(
        m_name, [handler = std::move(handler)](QByteArray message, BinaryMessenger::Reply reply) {
            const MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = StandardMethodCodec::decodeMethodCall(message);
            } catch (const CodecError& e) {
                result.error(QStringLiteral("invalid-call"), e.message());
                return;
            }
            try {
                handler(call, result);
            } catch (const std::exception& e) {
                result.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
            } catch (...) {
                result.error(QStringLiteral("error"));
            }
        });
}

} // namespace quillo
