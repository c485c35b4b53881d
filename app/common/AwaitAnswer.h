#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <array>
#include <coroutine>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillo {

// Awaiting a widget's answer (a popup, a pushed page, a dialog):
//
//     const std::optional<int> chosen = co_await awaitAnswer(dialog, &MessageDialog::finished);
//
// completes exactly once with the signal's argument, or with nothing when the widget is destroyed before it
// answers. The awaiting coroutine is resumed from the event loop, never inside the emission, and through an
// object that lives in the awaiting coroutine itself, so that the widget may delete itself (deleteLater)
// right after answering: qCoro(widget, signal) resumes through a queued call owned by the widget, which the
// application's loop drops together with the widget, and the flow then never goes on.
// The widget must answer (or be destroyed) when the user dismisses it, presses Escape or closes the window.
// A signal without arguments gives std::monostate.

namespace detail {

template <typename... Args> struct AnswerType
{
    using type = std::monostate;
};
template <typename Arg> struct AnswerType<Arg>
{
    using type = std::remove_cvref_t<Arg>;
};

template <typename T> class AnswerWait
{
public:
    AnswerWait() = default;
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;
    ~AnswerWait()
    {
        for (const QMetaObject::Connection& connection : m_connections)
            QObject::disconnect(connection);
    }

    template <typename Sender, typename Signal> void watch(Sender* sender, Signal signal)
    {
        if (!sender) {
            m_settled = true;
            return;
        }
        m_connections[0] = QObject::connect(
            sender, signal, &m_relay,
            [this](const auto&... args) {
                if constexpr (sizeof...(args) == 0)
                    settle(std::monostate{});
                else
                    settle(T(args...));
            },
            Qt::DirectConnection);
        m_connections[1] = QObject::connect(
            sender, &QObject::destroyed, &m_relay, [this] { settle(std::nullopt); }, Qt::DirectConnection);
    }

    // A copyable awaiter that refers to this wait, which stays in place in the coroutine's frame.
    struct Awaiter
    {
        AnswerWait* wait;
        bool await_ready() const noexcept { return wait->m_settled; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { wait->m_waiter = waiter; }
        std::optional<T> await_resume() { return std::move(wait->m_value); }
    };
    Awaiter awaiter() { return Awaiter{this}; }

private:
    void settle(std::optional<T> value)
    {
        if (m_settled) return;
        m_settled = true;
        m_value = std::move(value);
        for (const QMetaObject::Connection& connection : m_connections)
            QObject::disconnect(connection);
        // Queued on the relay, which dies with this frame: the resumption cannot outlive the waiting
        // coroutine, and the sender's own deletion cannot cancel it.
        QMetaObject::invokeMethod(
            &m_relay,
            [this] {
                if (m_waiter) std::exchange(m_waiter, {}).resume();
            },
            Qt::QueuedConnection);
    }

    QObject m_relay;
    std::array<QMetaObject::Connection, 2> m_connections;
    std::coroutine_handle<> m_waiter;
    std::optional<T> m_value;
    bool m_settled = false;
};

} // namespace detail

// Completes with the first emission of `signal` by `sender` (its argument), or nothing when `sender` is
// destroyed first or is already null. Connect before the widget can answer: call this right after opening
// it (the connection is made at the call, before the first co_await).
template <typename Sender, typename Owner, typename... Args>
requires std::is_base_of_v<Owner, Sender> && std::is_base_of_v<QObject, Owner> &&
    (sizeof...(Args) <= 1) QCoro::Task<std::optional<typename detail::AnswerType<Args...>::type>> awaitAnswer(
        Sender* sender, void (Owner::*signal)(Args...))
{
    detail::AnswerWait<typename detail::AnswerType<Args...>::type> wait;
    wait.watch(static_cast<Owner*>(sender), signal);
    auto awaiter = wait.awaiter();
    co_return co_await awaiter;
}

} // namespace quillo
