/*
 * Keeps a start time and a count per key under one mutex. A window opens with a key's event, not
 * on clock boundaries, and hit() or record() replaces it once it has run out.
 */
#include "Throttle.h"

#include <algorithm>

namespace quillo::server {

void RateLimiter::prune(int64_t now)
{
    // The full sweep runs at most once per window length; callers already hold m_mutex.
    if (now - m_lastPrune < m_window) return;
    m_lastPrune = now;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (now >= it->second.start + m_window)
            it = m_windows.erase(it);
        else
            ++it;
    }
}

int64_t RateLimiter::hit(const std::string& key, int64_t now)
{
    std::lock_guard lock(m_mutex);
    prune(now);
    Window& w = m_windows[key];
    // With m_window 60 and start 1000, time 1059 still counts in this window and 1060 opens a new
    // one.
    if (now >= w.start + m_window) w = Window{now, 0};
    if (w.count >= m_limit) return std::max<int64_t>(1, w.start + m_window - now);
    ++w.count;
    return 0;
}

int64_t RateLimiter::blockedFor(const std::string& key, int64_t now)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_windows.find(key);
    if (it == m_windows.end() || now >= it->second.start + m_window) return 0;
    if (it->second.count < m_limit) return 0;
    return std::max<int64_t>(1, it->second.start + m_window - now);
}

void RateLimiter::record(const std::string& key, int64_t now)
{
    std::lock_guard lock(m_mutex);
    prune(now);
    Window& w = m_windows[key];
    if (now >= w.start + m_window) w = Window{now, 0};
    ++w.count;
}

void RateLimiter::forget(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_windows.erase(key);
}

} // namespace quillo::server
