/*
 * Reads the system clock and counts whole microseconds since the Unix epoch.
 */
#include "app/common/Clock.h"

#include <chrono>

namespace quillo {

Clock systemClock()
{
    return [] {
        using namespace std::chrono;
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    };
}

} // namespace quillo
