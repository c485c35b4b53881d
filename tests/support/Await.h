#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace quillo::test {

// The result of a task run to the end in a test: its value or the failure it raised.
template <typename T> struct Outcome
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    std::exception_ptr error;

    bool ok() const { return !error; }

    // The failure as type E, or absent when the task succeeded or failed otherwise.
    template <typename E> std::optional<E> errorAs() const
    {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template <typename T> QCoro::Task<Outcome<T>> catching(QCoro::Task<T> task)
{
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.value.emplace();
        } else {
            out.value = co_await std::move(task);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// QCoro::waitFor hangs on a task that throws; this runs the task through a catching wrapper.
template <typename T> Outcome<T> run(QCoro::Task<T> task)
{
    return QCoro::waitFor(catching(std::move(task)));
}

// Runs a task to its end and gives its value, raising its failure here.
template <typename T> T wait(QCoro::Task<T> task)
{
    Outcome<T> out = run(std::move(task));
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

// Runs a real event loop (QEventLoop::exec) until `done` holds or `timeoutMs` passes; returns whether it
// holds. A running loop delivers deferred deletes in the order they were posted, as the application's
// loop does, so a test sees the same order of events as the program; spinning processEvents() alone
// would keep deleteLater() from ever running and hide faults.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    if (done()) return true;
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

// Runs a real event loop for `ms` milliseconds (to show that something does not happen).
inline void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace quillo::test
