#pragma once

#include "Config.h"
#include "Service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillo::server {

// HTTP/1.1 front of the service: one I/O thread accepts and reads requests (keep-alive, size limits,
// time-outs) and hands each complete request to the worker pool, where Service::handle runs. SIGTERM and
// SIGINT stop accepting, let requests in flight finish (up to the grace period) and end run().
class Metrics;

class HttpServer
{
public:
    // `metrics` (may be null) is fed by every answer and served on config.metricsListen when set.
    HttpServer(const Config& config, Service& service, Metrics* metrics = nullptr);
    ~HttpServer();

    // Binds and listens; returns the port (useful with port 0).
    uint16_t listen();
    // Serves until a stop signal or stop(); returns when every connection is closed, or at the end of the
    // grace period with requests still on the workers: then false, and the caller must not wait for the
    // workers (they may be held by a database or mail relay that does not answer).
    bool run();
    // The end of the grace period once a stop has begun: whatever is still running then is cut off.
    std::optional<std::chrono::steady_clock::time_point> stopDeadline() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillo::server
