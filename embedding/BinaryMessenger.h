#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillo {

// Carries binary messages between the two sides of the embedding, by channel name, inside one process.
//
// One side installs a handler per channel; the other sends. Messages and replies are copied bytes.
// Delivery is always queued to the messenger's thread (the UI thread), so a send never re-enters the
// caller. A handler may answer later and from any thread: the reply is still delivered on the
// messenger's thread. Each message is answered exactly once: the first answer wins, later ones are
// ignored, and a reply that is dropped unanswered answers "no reply" (std::nullopt), which the method
// layer reads as not-implemented.
class BinaryMessenger : public QObject
{
    Q_OBJECT

public:
    // Called once on the messenger's thread with the answer; std::nullopt when nobody answered.
    using ReplyCallback = std::function<void(std::optional<QByteArray>)>;

    // The handler's side of one message. Copyable; thread-safe; answers at most once.
    class Reply
    {
    public:
        void operator()(std::optional<QByteArray> answer) const;
        bool answered() const;

    private:
        friend class BinaryMessenger;
        struct State;
        explicit Reply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    using MessageHandler = std::function<void(QByteArray message, Reply reply)>;

    explicit BinaryMessenger(QObject* parent = nullptr);
    ~BinaryMessenger() override;

    // Installs or replaces the handler of a channel; an empty handler removes it.
    void setMessageHandler(const QString& channel, MessageHandler handler);
    bool hasMessageHandler(const QString& channel) const;

    // Sends a message; `onReply` runs later on this messenger's thread. Without a handler on the
    // channel the reply is std::nullopt.
    void send(const QString& channel, QByteArray message, ReplyCallback onReply);

private:
    void deliver(const QString& channel, QByteArray message, ReplyCallback onReply);

    struct Lifeline;
    std::shared_ptr<Lifeline> m_lifeline;
    QHash<QString, MessageHandler> m_handlers;
};

} // namespace quillo
