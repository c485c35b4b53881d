#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::server {

// Counters for the Prometheus text format (GET /metrics on its own listen address). Routes are the
// service's own endpoints, never the raw path, so a client cannot grow the set of series.
class Metrics
{
public:
    // The route label of a request target: a known endpoint, "/api/accounts/{id}", or "other".
    static std::string_view routeOf(std::string_view target);

    void request(std::string_view route, int status, double seconds);
    void databaseError() { m_databaseErrors.fetch_add(1, std::memory_order_relaxed); }
    void setConnections(int64_t n) { m_connections.store(n, std::memory_order_relaxed); }
    void setHashQueue(int64_t n) { m_hashQueue.store(n, std::memory_order_relaxed); }

    // The exposition text (version 0.0.4).
    std::string text() const;

    static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1.0,  2.5,   5.0,  10.0};

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, uint64_t> m_requests; // (route, status) → count
    std::array<uint64_t, kBuckets.size()> m_bucketCounts{};     // not cumulative; summed on output
    uint64_t m_latencyCount = 0;
    double m_latencySum = 0;
    std::atomic<uint64_t> m_databaseErrors{0};
    std::atomic<int64_t> m_connections{0};
    std::atomic<int64_t> m_hashQueue{0};
};

} // namespace quillo::server
