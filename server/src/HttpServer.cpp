// The only translation unit with Boost.Beast/Asio in the server program: keep it that way, it compiles
// slowly.
#include "HttpServer.h"

#include "Log.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

namespace quillo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(use_awaitable);

namespace {

struct Connection
{
    beast::tcp_stream* stream = nullptr;
    bool busy = false;
};

std::string clientAddressOf(const tcp::socket& socket)
{
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : ep.address().to_string();
}

// A warning that may repeat in a burst: written at most once per interval, with the count left out since.
class RareLog
{
public:
    explicit RareLog(const char* text) : m_text(text) {}
    void warn(nlohmann::json fields)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_next) {
            ++m_suppressed;
            return;
        }
        fields["repeats_since_last"] = m_suppressed;
        logWarn(m_text, std::move(fields));
        m_suppressed = 0;
        m_next = now + std::chrono::seconds(10);
    }

private:
    const char* m_text;
    std::chrono::steady_clock::time_point m_next{};
    long m_suppressed = 0;
};

// Password hashing runs behind the requests that need no hash: on a machine with few cores the sync
// requests get the processor first.
void lowerThisThreadsPriority()
{
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

// Connections this process may hold: the configured cap, within the descriptors left beside the
// database's and the files'.
size_t connectionLimit(const Config& config)
{
    rlimit lim{};
    size_t limit = static_cast<size_t>(config.maxConnections);
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        const size_t reserve = 64 + 4 * static_cast<size_t>(config.dbConnections);
        const size_t available = lim.rlim_cur > 2 * reserve ? lim.rlim_cur - reserve : lim.rlim_cur / 2;
        limit = std::min(limit, available);
    }
    return std::max<size_t>(limit, 1);
}

std::string lastForwardedHop(std::string_view header)
{
    const auto comma = header.rfind(',');
    std::string hop(comma == std::string_view::npos ? header : header.substr(comma + 1));
    const auto b = hop.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return hop.substr(b, hop.find_last_not_of(' ') - b + 1);
}

} // namespace

struct HttpServer::Impl
{
    Impl(const Config& c, Service& s)
        : config(c), service(s), io(1), acceptor(io), workers(static_cast<size_t>(std::max(1, c.workers))),
          hashing(static_cast<size_t>(std::max(1, c.hashWorkers))), signals(io, SIGTERM, SIGINT),
          maxConnections(connectionLimit(c))
    {
    }

    const Config& config;
    Service& service;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::thread_pool workers;
    // The requests that hash a password run here, apart from the workers: a flood of sign-ins never
    // holds a sync request up. Requests here (waiting or running) are counted on the I/O thread.
    asio::thread_pool hashing;
    int hashRequests = 0;
    // The health check and the update check, which never wait long (no database, or a bounded check of
    // it): they answer even while every worker waits on a database that does not answer.
    asio::thread_pool prompt{1};
    asio::signal_set signals;
    std::list<Connection> connections;
    std::unordered_map<std::string, int> connectionsPerAddress;
    size_t maxConnections;
    bool stopping = false;
    RareLog acceptFailures{"accept failed"};
    RareLog refusedConnections{"connection refused: too many open connections"};

    awaitable<void> accept()
    {
        asio::steady_timer pause(io);
        auto backoff = std::chrono::milliseconds(10);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
            if (ec) {
                if (stopping || ec == asio::error::operation_aborted) co_return;
                // Out of descriptors (EMFILE, ENFILE) or memory: the connection stays queued, so trying
                // again at once would only spin. Wait, longer each time, until accepting works again.
                acceptFailures.warn({{"error", ec.message()}, {"open_connections", connections.size()}});
                pause.expires_after(backoff);
                co_await pause.async_wait(tuple_awaitable);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            backoff = std::chrono::milliseconds(10);
            const std::string peer = clientAddressOf(socket);
            // Behind a reverse proxy every connection comes from the proxy: only the total counts then.
            const bool perAddressFull =
                !config.trustForwardedFor && connectionsPerAddress[peer] >= config.maxConnectionsPerAddress;
            if (connections.size() >= maxConnections || perAddressFull) {
                if (connectionsPerAddress[peer] == 0) connectionsPerAddress.erase(peer);
                refusedConnections.warn({{"client", peer}, {"open_connections", connections.size()}});
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(io, session(std::move(socket), peer), asio::detached);
        }
    }

    // A failure answered by the HTTP layer itself (before the request reached the service).
    awaitable<void> answerAndClose(beast::tcp_stream& stream, int status, const char* text)
    {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json; charset=utf-8");
        res.set(http::field::server, "quillo-server");
        res.body() = errorResponse(status, text).body;
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(std::chrono::seconds(config.readTimeoutSeconds));
        co_await http::async_write(stream, res, tuple_awaitable);
        // Read what the client is still sending (bounded) before closing: closing with unread bytes
        // would reset the connection and could destroy the answer before the client reads it.
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16384> scratch;
        for (size_t total = 0; total < 8 * 1024 * 1024;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
            if (ec) break;
            total += n;
        }
    }

    awaitable<void> session(tcp::socket socket, std::string peer)
    {
        ++connectionsPerAddress[peer];
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer(8192);
        auto self = connections.insert(connections.end(), Connection{&stream, false});
        for (;;) {
            self->busy = false;
            if (stopping) break;
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(config.maxBodyBytes);
            stream.expires_after(std::chrono::seconds(config.idleTimeoutSeconds));
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
            if (!hec) {
                self->busy = true;
                // A client that waits for leave to send its body (curl does for large ones) gets it now
                // rather than after its own time-out; the body is then read below.
                if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    stream.expires_after(std::chrono::seconds(config.readTimeoutSeconds));
                    auto [cec, cn] =
                        co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
                    if (cec) break;
                }
                stream.expires_after(std::chrono::seconds(config.readTimeoutSeconds));
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                hec = bec;
            }
            if (hec) {
                if (hec == http::error::body_limit) {
                    self->busy = true;
                    co_await answerAndClose(stream, 413, "请求内容过大");
                } else if (hec == http::error::header_limit) {
                    self->busy = true;
                    co_await answerAndClose(stream, 431, "请求头过大");
                } else if (hec.category() ==
                               beast::http::make_error_code(http::error::end_of_stream).category() &&
                           hec != http::error::end_of_stream && hec != http::error::partial_message) {
                    self->busy = true;
                    co_await answerAndClose(stream, 400, "请求格式无效");
                }
                break; // end of stream, time-out, reset, shutdown
            }

            const auto started = std::chrono::steady_clock::now();
            auto& req = parser.get();
            auto in = std::make_shared<Request>();
            in->method = std::string(req.method_string());
            in->target = std::string(req.target());
            if (auto it = req.find(http::field::authorization); it != req.end())
                in->authorization = std::string(it->value());
            in->body = std::move(req.body());
            in->clientAddress = peer;
            if (config.trustForwardedFor) {
                if (auto it = req.find("X-Forwarded-For"); it != req.end()) {
                    const std::string hop = lastForwardedHop(it->value());
                    if (!hop.empty()) in->clientAddress = hop;
                }
            }
            const bool keepAlive = req.keep_alive();
            const unsigned version = req.version();

            // Database, e-mail and password hashing block: they run on the pools, never here.
            Response out;
            if (Service::answersWithoutWaiting(*in)) {
                auto work = [this, in]() -> awaitable<Response> { co_return service.handle(*in); };
                auto handled = asio::co_spawn(prompt, std::move(work), use_awaitable);
                out = co_await std::move(handled);
            } else if (!Service::hashesPassword(*in)) {
                // g++ 12 destroys a temporary built inside a co_await expression twice: name the lambda.
                auto work = [this, in]() -> awaitable<Response> { co_return service.handle(*in); };
                auto handled = asio::co_spawn(workers, std::move(work), use_awaitable);
                out = co_await std::move(handled);
            } else if (hashRequests >= config.hashQueue) {
                out = errorResponse(503, nlohmann::json{{"message", "服务繁忙，请稍后再试"},
                                                        {"code", "busy"},
                                                        {"retry_after_seconds", 1}});
            } else {
                ++hashRequests;
                auto work = [this, in]() -> awaitable<Response> {
                    lowerThisThreadsPriority();
                    co_return service.handle(*in);
                };
                auto handled = asio::co_spawn(hashing, std::move(work), use_awaitable);
                out = co_await std::move(handled);
                --hashRequests;
            }

            http::response<http::string_body> res{static_cast<http::status>(out.status), version};
            res.set(http::field::server, "quillo-server");
            res.set(http::field::cache_control, "no-store");
            if (!out.body.empty()) res.set(http::field::content_type, "application/json; charset=utf-8");
            for (const auto& [name, value] : out.headers)
                res.set(name, value);
            res.body() = std::move(out.body);
            res.keep_alive(keepAlive && !stopping);
            res.prepare_payload();
            stream.expires_after(std::chrono::seconds(config.readTimeoutSeconds));
            auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
            const auto ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            const std::string path = in->target.substr(0, in->target.find('?'));
            log(LogLevel::Debug, "request",
                {{"method", in->method},
                 {"path", path},
                 {"status", out.status},
                 {"ms", ms},
                 {"client", in->clientAddress}});
            if (wec || !res.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
        connections.erase(self);
        if (--connectionsPerAddress[peer] <= 0) connectionsPerAddress.erase(peer);
    }

    awaitable<void> watchSignals()
    {
        auto [ec, signal] = co_await signals.async_wait(tuple_awaitable);
        if (ec) co_return;
        logInfo("stopping", {{"signal", signal}, {"open_connections", connections.size()}});
        co_await drain();
    }

    awaitable<void> drain()
    {
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Idle connections go at once; a connection with a request in flight finishes and then closes.
        for (auto& c : connections)
            if (!c.busy) c.stream->cancel();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(config.shutdownGraceSeconds);
        asio::steady_timer timer(io);
        while (!connections.empty() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(tuple_awaitable);
            for (auto& c : connections)
                if (!c.busy) c.stream->cancel();
        }
        for (auto& c : connections)
            c.stream->cancel();
        signals.cancel(ignored);
    }
};

HttpServer::HttpServer(const Config& config, Service& service)
    : m_impl(std::make_unique<Impl>(config, service))
{
}

HttpServer::~HttpServer()
{
    m_impl->workers.join();
    m_impl->hashing.join();
    m_impl->prompt.join();
}

uint16_t HttpServer::listen()
{
    auto& a = m_impl->acceptor;
    const tcp::endpoint endpoint(asio::ip::make_address(m_impl->config.listenHost),
                                 m_impl->config.listenPort);
    a.open(endpoint.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(endpoint);
    a.listen(asio::socket_base::max_listen_connections);
    logInfo("connection limits",
            {{"total", m_impl->maxConnections}, {"per_address", m_impl->config.maxConnectionsPerAddress}});
    return a.local_endpoint().port();
}

void HttpServer::run()
{
    asio::co_spawn(m_impl->io, m_impl->accept(), asio::detached);
    asio::co_spawn(m_impl->io, m_impl->watchSignals(), asio::detached);
    m_impl->io.run();
}

void HttpServer::stop() { asio::co_spawn(m_impl->io, m_impl->drain(), asio::detached); }

} // namespace quillo::server
