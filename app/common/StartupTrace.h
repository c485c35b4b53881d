#pragma once

namespace quillo {

// Start-up milestones for bench/startup.sh. When QUILLO_STARTUP_TRACE is set, the first call for each
// milestone prints "quillo-startup MILESTONE cpu_us=N minflt=F" on stderr: the CPU time the process has used
// so far and its page faults (which cost more than most of the work in a fresh process); otherwise nothing
// happens beyond one environment read.
void traceStartup(const char* milestone);

} // namespace quillo
