#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace quillo {

// Wall-clock time as microseconds since 1970-01-01T00:00:00Z. Everything that reads the time takes one
// of these so that tests can set the time.
using Clock = std::function<qint64()>;

Clock systemClock();

// A clock whose value the test moves by hand.
class ManualClock
{
public:
    explicit ManualClock(qint64 micros = 0) : m_micros(std::make_shared<qint64>(micros)) {}
    void setMicros(qint64 micros) { *m_micros = micros; }
    void setSeconds(qint64 seconds) { *m_micros = seconds * 1'000'000; }
    void advanceMillis(qint64 millis) { *m_micros += millis * 1000; }
    Clock clock() const
    {
        auto value = m_micros;
        return [value] { return *value; };
    }

private:
    std::shared_ptr<qint64> m_micros;
};

} // namespace quillo
