/*
 * Waits by running the event loop in short slices until a condition holds or a deadline passes;
 * settling is the same wait with a condition that stays false.
 */
#include "tools/EventSpin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace quillo {

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void settleEvents(int millis)
{
    spinUntil([] { return false; }, millis);
}

} // namespace quillo
