/*
 * Counts answered requests by route and status, sorts their durations into buckets and renders
 * everything as Prometheus text. request() updates the map, buckets, count and sum under one
 * mutex, and text() holds the same mutex while it reads them, so a scrape does not see half of an
 * update. The gauges and the database error count are separate atomics, read without a common
 * snapshot.
 */
#include "Metrics.h"

#include <cstdio>

namespace quillo::server {

// The result points at a string literal, not into `target`, so it stays valid after the request is
// gone. For example, "/api/accounts/42?x=1" loses its query first and then matches the prefix,
// giving "/api/accounts/{id}".
std::string_view Metrics::routeOf(std::string_view target)
{
    const std::string_view path = target.substr(0, target.find('?'));
    static constexpr std::string_view kKnown[] = {"/healthz",
                                                  "/api/auth/register",
                                                  "/api/auth/verify-email",
                                                  "/api/auth/resend-verification",
                                                  "/api/auth/login",
                                                  "/api/auth/forgot-password",
                                                  "/api/auth/reset-password",
                                                  "/api/auth/change-password",
                                                  "/api/auth/me",
                                                  "/api/accounts",
                                                  "/api/app/update-check",
                                                  "/api/devices/current"};
    for (const std::string_view known : kKnown)
        if (path == known) return known;
    if (path.rfind("/api/accounts/", 0) == 0) return "/api/accounts/{id}";
    return "other";
}

void Metrics::request(std::string_view route, int status, double seconds)
{
    std::lock_guard lock(m_mutex);
    ++m_requests[{std::string(route), status}];
    // A duration is counted in the first bucket whose bound it does not exceed: 0.03 s goes to the
    // 0.05 bucket alone. One of 12 s fits no bucket and shows up just in the count and the sum.
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) {
            ++m_bucketCounts[i];
            break;
        }
    ++m_latencyCount;
    m_latencySum += seconds;
}

std::string Metrics::text() const
{
    std::string out;
    char line[256];
    std::lock_guard lock(m_mutex);
    out += "# HELP quillo_http_requests_total Requests answered, by route and status.\n"
           "# TYPE quillo_http_requests_total counter\n";
    for (const auto& [key, count] : m_requests) {
        std::snprintf(line, sizeof line, "quillo_http_requests_total{route=\"%s\",status=\"%d\"} %llu\n",
                      key.first.c_str(), key.second, static_cast<unsigned long long>(count));
        out += line;
    }
    out += "# HELP quillo_http_request_duration_seconds Time from a complete request to its answer written.\n"
           "# TYPE quillo_http_request_duration_seconds histogram\n";
    // The format wants cumulative buckets, so the counts are added up here. With a single request
    // of 0.03 s, the lines up to 0.025 print 0, and 0.05 and all later ones print 1.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += m_bucketCounts[i];
        std::snprintf(line, sizeof line, "quillo_http_request_duration_seconds_bucket{le=\"%g\"} %llu\n",
                      kBuckets[i], static_cast<unsigned long long>(cumulative));
        out += line;
    }
    // The +Inf bucket is the total count, which also covers requests slower than the last bound.
    std::snprintf(line, sizeof line,
                  "quillo_http_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n"
                  "quillo_http_request_duration_seconds_sum %.6f\n"
                  "quillo_http_request_duration_seconds_count %llu\n",
                  static_cast<unsigned long long>(m_latencyCount), m_latencySum,
                  static_cast<unsigned long long>(m_latencyCount));
    out += line;
    out += "# HELP quillo_hash_queue Requests that hash a password, waiting or running.\n"
           "# TYPE quillo_hash_queue gauge\nquillo_hash_queue " +
           std::to_string(m_hashQueue.load()) +
           "\n# HELP quillo_open_connections Open client connections.\n"
           "# TYPE quillo_open_connections gauge\nquillo_open_connections " +
           std::to_string(m_connections.load()) +
           "\n# HELP quillo_database_errors_total Requests failed by a database error.\n"
           "# TYPE quillo_database_errors_total counter\nquillo_database_errors_total " +
           std::to_string(m_databaseErrors.load()) + "\n";
    return out;
}

} // namespace quillo::server
