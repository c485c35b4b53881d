/*
 * Writes one JSON object per log call to stderr. log() drops messages below the shared level,
 * builds the line with its time stamp and level name, then writes it under a mutex, so lines from
 * several threads do not mix. The level is atomic, so setLogLevel() may run while other threads
 * log.
 */
#include "Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quillo::server {

namespace {
std::atomic<LogLevel> g_level{LogLevel::Info};
std::mutex g_mutex;

// These names serve both directions: log() writes them and parseLogLevel() compares against them,
// so a changed name also changes the accepted input.
const char* name(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}
} // namespace

void setLogLevel(LogLevel level) { g_level = level; }

bool parseLogLevel(const std::string& text, LogLevel& out)
{
    // The match is exact and case-sensitive; on failure `out` keeps its old value.
    for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        if (text == name(l)) {
            out = l;
            return true;
        }
    }
    return false;
}

void log(LogLevel level, const std::string& message, nlohmann::json fields)
{
    if (level < g_level.load()) return;
    nlohmann::ordered_json line;
    line["ts"] = timestamp();
    line["level"] = name(level);
    line["msg"] = message;
    if (fields.is_object()) {
        for (auto& [k, v] : fields.items())
            line[k] = v;
    }
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw out of the log
    // call.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace quillo::server
