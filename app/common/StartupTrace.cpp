/*
 * Writes one line of CPU time and minor page faults to stderr the first time a milestone name
 * comes in; a mutex-guarded set shared by all threads remembers the names already written.
 */
#include "app/common/StartupTrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>

namespace quillo {

void traceStartup(const char* milestone)
{
    // Read once per process, so a later change of the variable has no effect.
    static const bool enabled = std::getenv("QUILLO_STARTUP_TRACE") != nullptr;
    if (!enabled) return;
    static std::mutex lock;
    static std::set<std::string> seen;
    const std::lock_guard<std::mutex> guard(lock);
    if (!seen.insert(milestone).second) return;
    struct timespec cpu = {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "quillo-startup %s cpu_us=%lld minflt=%ld\n", milestone,
                 static_cast<long long>(cpu.tv_sec) * 1'000'000 + cpu.tv_nsec / 1000, usage.ru_minflt);
}

} // namespace quillo
