#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillo::server {

// Counts events per key in fixed windows. Kept in the memory of one process: several processes behind
// one load balancer each count on their own.
class RateLimiter
{
public:
    RateLimiter(int limit, int64_t windowSeconds) : m_limit(limit), m_window(windowSeconds) {}

    // Counts one event unless the key is over its limit; returns 0 when allowed, else the seconds to wait.
    int64_t hit(const std::string& key, int64_t now);
    // The seconds to wait before the key may act again (0: not blocked); counts nothing.
    int64_t blockedFor(const std::string& key, int64_t now);
    // Counts one event without asking.
    void record(const std::string& key, int64_t now);
    void forget(const std::string& key);

private:
    struct Window
    {
        int64_t start = 0;
        int count = 0;
    };
    void prune(int64_t now);

    int m_limit;
    int64_t m_window;
    std::mutex m_mutex;
    std::unordered_map<std::string, Window> m_windows;
    int64_t m_lastPrune = 0;
};

} // namespace quillo::server
