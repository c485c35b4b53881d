#pragma once

#include <functional>

namespace quillo {

// Runs the event loop until `done` holds or the time is up; false on time-out. Only for the offscreen
// screenshot tool, which drives screens from a plain main().
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Lets pending layouts, animations and paints run for a short while.
void settleEvents(int millis = 80);

} // namespace quillo
