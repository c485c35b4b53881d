#include "embedding/BinaryMessenger.h"

#include <QMetaObject>
#include <QtGlobal>

#include <atomic>
#include <mutex>

namespace quillo {

// Lets replies from other threads find the messenger while it exists, and drop quietly after it is gone.
struct BinaryMessenger::Lifeline
{
    std::mutex mutex;
    BinaryMessenger* messenger = nullptr;

    void post(ReplyCallback callback, std::optional<QByteArray> answer)
    {
        const std::lock_guard lock(mutex);
        if (!messenger) return;
        QMetaObject::invokeMethod(
            messenger,
            [callback = std::move(callback), answer = std::move(answer)]() mutable {
                callback(std::move(answer));
            },
            Qt::QueuedConnection);
    }
};

struct BinaryMessenger::Reply::State
{
    std::shared_ptr<Lifeline> lifeline;
    ReplyCallback callback;
    std::atomic_bool answered = false;

    void answer(std::optional<QByteArray> bytes)
    {
        if (answered.exchange(true)) return;
        lifeline->post(std::move(callback), std::move(bytes));
    }

    // A handler that let go of its reply without answering must not leave the sender waiting.
    ~State() { answer(std::nullopt); }
};

void BinaryMessenger::Reply::operator()(std::optional<QByteArray> answer) const
{
    m_state->answer(std::move(answer));
}

bool BinaryMessenger::Reply::answered() const { return m_state->answered.load(); }

BinaryMessenger::BinaryMessenger(QObject* parent) : QObject(parent), m_lifeline(std::make_shared<Lifeline>())
{
    m_lifeline->messenger = this;
}

BinaryMessenger::~BinaryMessenger()
{
    const std::lock_guard lock(m_lifeline->mutex);
    m_lifeline->messenger = nullptr;
}

void BinaryMessenger::setMessageHandler(const QString& channel, MessageHandler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool BinaryMessenger::hasMessageHandler(const QString& channel) const { return m_handlers.contains(channel); }

void BinaryMessenger::send(const QString& channel, QByteArray message, ReplyCallback onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            deliver(channel, std::move(message), std::move(onReply));
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const QString& channel, QByteArray message, ReplyCallback onReply)
{
    auto state = std::make_shared<Reply::State>();
    state->lifeline = m_lifeline;
    state->callback = std::move(onReply);
    const auto it = m_handlers.constFind(channel);
    if (it == m_handlers.constEnd()) return; // `state` goes out of scope unanswered: "no reply"
    // Copy the handler: it may replace itself while it runs.
    const MessageHandler handler = it.value();
    try {
        handler(std::move(message), Reply(std::move(state)));
    } catch (const std::exception& e) {
        // The reply, if still unanswered, answers "no reply" when the handler's copy goes away.
        qWarning("Message handler on %s failed: %s", qUtf8Printable(channel), e.what());
    } catch (...) {
        qWarning("Message handler on %s failed", qUtf8Printable(channel));
    }
}

} // namespace quillo
