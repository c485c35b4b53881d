// The only translation unit with Boost.Beast/Asio in the server program: keep it that way, it compiles
// slowly.
#include "HttpServer.h"

#include "Log.h"
#include "Metrics.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <optional>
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

// The request head (request line and header fields) may be this large; beyond it 431.
constexpr size_t kHeaderLimit = 16 * 1024;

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
    Impl(const Config& c, Service& s, Metrics* m)
        : config(c), service(s), metrics(m), io(1), acceptor(io), metricsAcceptor(io),
          workers(static_cast<size_t>(std::max(1, c.workers))),
          hashing(static_cast<size_t>(std::max(1, c.hashWorkers))), signals(io, SIGTERM, SIGINT),
          maxConnections(connectionLimit(c))
    {
    }

    const Config& config;
    Service& service;
    Metrics* metrics; // null: not collected
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::acceptor metricsAcceptor; // open only with metrics_listen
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
    // Set by the stop: past it nothing is waited for (see run()).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool cutShort = false;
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
        // Room for the largest head allowed, so that the parser's limit (431) is met before the buffer's.
        beast::flat_buffer buffer(2 * kHeaderLimit);
        auto self = connections.insert(connections.end(), Connection{&stream, false});
        if (metrics) metrics->setConnections(static_cast<int64_t>(connections.size()));
        for (;;) {
            self->busy = false;
            if (stopping) break;
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(config.maxBodyBytes);
            stream.expires_after(std::chrono::seconds(config.idleTimeoutSeconds));
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
            if (!hec) {
                self->busy = true;
                // A Transfer-Encoding whose last coding is not chunked leaves the end of the body unknown:
                // read as an empty body, the bytes after the head would run as a request of their own.
                const auto& head = parser.get();
                if (head.find(http::field::transfer_encoding) != head.end() && !parser.chunked()) {
                    co_await answerAndClose(stream, 400, "请求格式无效");
                    break;
                }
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
                if (metrics) metrics->setHashQueue(hashRequests);
                auto work = [this, in]() -> awaitable<Response> {
                    lowerThisThreadsPriority();
                    co_return service.handle(*in);
                };
                auto handled = asio::co_spawn(hashing, std::move(work), use_awaitable);
                out = co_await std::move(handled);
                --hashRequests;
                if (metrics) metrics->setHashQueue(hashRequests);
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
            if (metrics) metrics->request(Metrics::routeOf(path), out.status, ms / 1000.0);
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
        if (metrics) metrics->setConnections(static_cast<int64_t>(connections.size()));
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
        if (stopping) co_return;
        stopping = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.shutdownGraceSeconds);
        boost::system::error_code ignored;
        acceptor.close(ignored);
        metricsAcceptor.close(ignored);
        // Idle connections go at once; a connection with a request in flight finishes and then closes.
        for (auto& c : connections)
            if (!c.busy) c.stream->cancel();
        asio::steady_timer timer(io);
        while (!connections.empty() && std::chrono::steady_clock::now() < *deadline) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(tuple_awaitable);
            for (auto& c : connections)
                if (!c.busy) c.stream->cancel();
        }
        for (auto& c : connections)
            c.stream->cancel();
        signals.cancel(ignored);
        // A connection still open now waits on a worker (a database or mail relay that is slow to
        // answer): the grace period is over, so the loop stops without it (see run()).
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(tuple_awaitable);
        if (!connections.empty()) {
            cutShort = true;
            logWarn("grace period over: requests in flight are cut off",
                    {{"open_connections", connections.size()}});
            io.stop();
        }
    }

    // GET /metrics on its own address: one request per connection, nothing else answered.
    awaitable<void> acceptMetrics()
    {
        for (;;) {
            auto [ec, socket] = co_await metricsAcceptor.async_accept(tuple_awaitable);
            if (ec) {
                if (stopping || ec == asio::error::operation_aborted) co_return;
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(tuple_awaitable);
                continue;
            }
            asio::co_spawn(io, metricsSession(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> metricsSession(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer(2 * kHeaderLimit);
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        stream.expires_after(std::chrono::seconds(config.readTimeoutSeconds));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        if (ec) co_return;
        const auto& req = parser.get();
        const std::string target(req.target());
        const bool found = target.substr(0, target.find('?')) == "/metrics";
        http::response<http::string_body> res{found && req.method() == http::verb::get ? http::status::ok
                                              : found ? http::status::method_not_allowed
                                                      : http::status::not_found,
                                              req.version()};
        res.set(http::field::server, "quillo-server");
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        if (res.result() == http::status::ok) res.body() = metrics->text();
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, tuple_awaitable);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
};

HttpServer::HttpServer(const Config& config, Service& service, Metrics* metrics)
    : m_impl(std::make_unique<Impl>(config, service, metrics))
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
    // Several processes on one port: the kernel spreads the connections over them.
    if (m_impl->config.reusePort)
        a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    a.bind(endpoint);
    a.listen(asio::socket_base::max_listen_connections);
    if (!m_impl->config.metricsListen.empty() && m_impl->metrics) {
        const auto colon = m_impl->config.metricsListen.rfind(':');
        std::string host = m_impl->config.metricsListen.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        const tcp::endpoint at(
            asio::ip::make_address(host),
            static_cast<uint16_t>(std::stoi(m_impl->config.metricsListen.substr(colon + 1))));
        auto& m = m_impl->metricsAcceptor;
        m.open(at.protocol());
        m.set_option(tcp::acceptor::reuse_address(true));
        m.bind(at);
        m.listen();
        logInfo("metrics", {{"listen", m_impl->config.metricsListen}});
    }
    logInfo("connection limits",
            {{"total", m_impl->maxConnections}, {"per_address", m_impl->config.maxConnectionsPerAddress}});
    return a.local_endpoint().port();
}

bool HttpServer::run()
{
    asio::co_spawn(m_impl->io, m_impl->accept(), asio::detached);
    if (m_impl->metricsAcceptor.is_open())
        asio::co_spawn(m_impl->io, m_impl->acceptMetrics(), asio::detached);
    asio::co_spawn(m_impl->io, m_impl->watchSignals(), asio::detached);
    m_impl->io.run();
    return !m_impl->cutShort;
}

std::optional<std::chrono::steady_clock::time_point> HttpServer::stopDeadline() const
{
    return m_impl->deadline;
}

void HttpServer::stop() { asio::co_spawn(m_impl->io, m_impl->drain(), asio::detached); }

} // namespace quillo::server
