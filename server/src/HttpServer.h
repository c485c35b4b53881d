#pragma once

#include "Config.h"
#include "Service.h"

#include <cstdint>
#include <memory>

namespace quillo::server {

// HTTP/1.1 front of the service: one I/O thread accepts and reads requests (keep-alive, size limits,
// time-outs) and hands each complete request to the worker pool, where Service::handle runs. SIGTERM and
// SIGINT stop accepting, let requests in flight finish (up to the grace period) and end run().
class HttpServer
{
public:
    HttpServer(const Config& config, Service& service);
    ~HttpServer();

    // Binds and listens; returns the port (useful with port 0).
    uint16_t listen();
    // Serves until a stop signal or stop(); returns when every connection is closed.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillo::server
