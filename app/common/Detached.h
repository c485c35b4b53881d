#pragma once

#include <QCoroTask>
#include <QtGlobal>

#include <exception>
#include <utility>

namespace quillo {

namespace detail {

template <typename T> QCoro::Task<> runDetached(QCoro::Task<T> task, const char* label)
{
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // The failure's text may quote the data it choked on (a parser's "last read"), which can be a
        // secret: the log names the step only.
        qWarning("background step \"%s\" ended with a failure", label);
    } catch (...) {
        qWarning("background step \"%s\" ended with an unknown failure", label);
    }
}

} // namespace detail

// Lets a coroutine run on by itself: nobody awaits it, it frees itself when it ends, and a failure it raises
// is logged instead of vanishing into a dropped task. Use it where a flow is started on purpose without
// waiting for it (a button's slot, a timer, a signal), so such starts are visible and searchable.
// `label` names the step in the log; it must outlive the task (a string literal).
template <typename T> void startDetached(QCoro::Task<T> task, const char* label)
{
    // Dropping the wrapper is what detaches it: QCoro lets an unawaited task finish and then free itself.
    auto wrapper = detail::runDetached(std::move(task), label);
    (void)wrapper;
}

} // namespace quillo
