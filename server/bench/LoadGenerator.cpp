// quillo-server-load: replays the app's traffic against a quillo-server on loopback, bounded in devices
// and time, and prints requests/s and latency percentiles. Each simulated device signs in once, then every
// PERIOD seconds (at its own random phase) pushes a change (POST an account, DELETE its previous one)
// and pulls the list (GET), as the sync engine does.
//
//   quillo-server-load --port P --data-dir DIR --devices N [--duration S] [--period S] [--connections C]
//   quillo-server-load --measure-hash      cost of one production Argon2id hash
//   quillo-server-load --port P --data-dir DIR --login-flood ADDRESSES [--duration S]
//       wrong-password sign-ins from ADDRESSES loopback source addresses (127.0.1.1, ...), two
//       connections each, while one signed-in user syncs every 20 ms: that user's latency percentiles.
// DIR is the server's data directory: the verification codes are read from its outbox.
#include "Crypto.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
// Code below relies on that: the coroutines are spawned with `asio::detached`, which discards an
// escaping exception, so a thrown network error would end a worker silently.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// The defaults apply when an option is absent. A zero `port` and an empty `dataDir` mean "not
// given" and are refused in main; a `floodAddresses` above zero selects the login flood instead of
// the device replay.
struct Options
{
    uint16_t port = 0;
    std::string dataDir;
    int devices = 1000;
    int duration = 60;
    int period = 30;
    int connections = 64;
    bool measureHash = false;
    int floodAddresses = 0;
};

// State of one simulated user, shared by whichever connections run its jobs. `token` stays empty
// until a sign-in has succeeded, and `counter` is the number of the last account pushed, from
// which the ids to add and to delete are both built.
struct Device
{
    std::string email;
    std::string token;
    int counter = 0;
};

// Totals of the measured phase. One thread runs the io_context, so coroutines update them without
// locks. Transport failures land in `statuses` under -1.
struct Stats
{
    std::vector<double> latenciesMs;
    long errors = 0;
    long requests = 0;
    std::map<int, long> statuses;
};

// An HTTP client for one request at a time: stream and buffer are reused from call to call, so two
// coroutines must not share an instance. Nothing is opened until the first request.
class Connection
{
public:
    Connection(asio::io_context& io, uint16_t port, std::string source = {})
        : m_io(io), m_port(port), m_source(std::move(source))
    {
    }

    // One request on the kept-alive connection (reconnecting when needed); status, or -1 on a failure.
    // Arguments by reference: callers pass named locals (g++ 12 destroys temporaries built inside a
    // co_await expression twice).
    awaitable<std::pair<int, std::string>> request(http::verb verb, const std::string& target,
                                                   const std::string& body, const std::string& token)
    {
        // The second round is taken only when a connection turned out to be closed or broken;
        // other failures return from the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // No stream exists before the first request, after a failure, or after a response that
            // ended keep-alive.
            if (!m_stream) {
                m_stream = std::make_unique<beast::tcp_stream>(m_io);
                const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), m_port);
                if (!m_source.empty()) {
                    boost::system::error_code bec;
                    // The socket has to be open before it can be bound, and bound before it
                    // connects, for the server to see `m_source` as the peer address. Port 0 lets
                    // the system choose a free port.
                    m_stream->socket().open(tcp::v4(), bec);
                    if (!bec)
                        m_stream->socket().bind(tcp::endpoint(asio::ip::make_address(m_source), 0), bec);
                    if (bec) {
                        m_stream.reset();
                        co_return std::pair{-1, bec.message()};
                    }
                }
                auto [ec] = co_await m_stream->async_connect(ep, tuple_awaitable);
                if (ec) {
                    m_stream.reset();
                    co_return std::pair{-1, ec.message()};
                }
            }
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1");
            if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
            if (!body.empty()) req.set(http::field::content_type, "application/json");
            req.body() = body;
            req.keep_alive(true);
            // Derives Content-Length from the body, so it has to come after the body is set.
            req.prepare_payload();
            // One deadline covers both the write and the read. It is set again for each request
            // because a kept stream would otherwise still carry the deadline of the previous one.
            m_stream->expires_after(std::chrono::seconds(30));
            auto [wec, wn] = co_await http::async_write(*m_stream, req, tuple_awaitable);
            http::response<http::string_body> res;
            // Starting from the write's error lets a failed write skip the read and take the same
            // error path below.
            boost::system::error_code rec = wec;
            if (!wec) {
                // The read may take in bytes beyond this response; they stay in `m_buffer` for the
                // next read on the same stream.
                auto [ec2, rn] = co_await http::async_read(*m_stream, m_buffer, res, tuple_awaitable);
                rec = ec2;
            }
            if (rec) {
                // Stream and buffer go together: bytes left over from the dead connection would
                // otherwise be parsed as the start of the next response.
                m_stream.reset();
                m_buffer.clear();
                if (attempt == 0 && (rec == http::error::end_of_stream ||
                                     rec == asio::error::connection_reset || rec == asio::error::broken_pipe))
                    continue; // the server closed an idle connection: once more on a new one
                co_return std::pair{-1, rec.message()};
            }
            if (!res.keep_alive()) m_stream.reset();
            co_return std::pair{static_cast<int>(res.result_int()), std::move(res.body())};
        }
        co_return std::pair{-1, std::string("closed")};
    }

private:
    // Held by reference, so the io_context must outlive the connection.
    asio::io_context& m_io;
    uint16_t m_port;
    std::string m_source;
    // Null means the next request connects first.
    std::unique_ptr<beast::tcp_stream> m_stream;
    beast::flat_buffer m_buffer;
};

// Picks the element at index p * size of the sorted order without sorting everything: with 5
// samples, p 0.50 gives 2.5, cut to index 2, the third smallest. The `min` keeps p = 1 inside the
// vector. `v` is reordered, so its samples are no longer in time order afterwards; no samples give
// 0.
double percentile(std::vector<double>& v, double p)
{
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

// Maps each recipient address to its newest code by reading every file in the outbox. The whole
// directory is scanned on each call, so callers fetch the map once and look addresses up in it. A
// missing outbox directory makes the iterator throw.
std::map<std::string, std::string> outboxCodes(const std::string& dir)
{
    std::map<std::string, std::pair<std::string, std::string>> latest; // email → (file name, code)
    // Static, so the expressions are compiled once. The second depends on the wording of the mail:
    // the six digits must follow that character and one space, so a change to the mail text has to
    // be matched here.
    static const std::regex to("To: ([^\r\n]+)"), code("是 ([0-9]{6})");
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/outbox")) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch m1, m2;
        if (!std::regex_search(text, m1, to) || !std::regex_search(text, m2, code)) continue;
        const std::string name = entry.path().filename().string();
        auto& slot = latest[m1[1]];
        // A new slot has an empty name, so the first file for an address is always taken. Names
        // are compared as text ("10" sorts before "9"), so "newest" holds only as far as file
        // names sort by age.
        if (name > slot.first) slot = {name, m2[1]};
    }
    std::map<std::string, std::string> out;
    for (auto& [email, v] : latest)
        out[email] = v.second;
    return out;
}

// Runs `work(i)` for i in [0, n) on `connections` connections at once.
template <typename Work> void parallel(asio::io_context& io, const Options& o, int n, Work work)
{
    // Shared by all the workers below. There is no suspension between testing and incrementing it,
    // and one thread runs them, so each index is handed out once. With n = 3 and 64 connections,
    // three workers get an index and the others finish at once.
    int next = 0;
    for (int c = 0; c < o.connections; ++c) {
        asio::co_spawn(
            io,
            [&, c]() -> awaitable<void> {
                Connection conn(io, o.port);
                while (next < n) {
                    const int i = next++;
                    co_await work(conn, i);
                }
                (void)c;
            },
            asio::detached);
    }
    // The coroutines refer to `next` and `work` in this frame, so the function must not return
    // before they are done. Running out of work leaves the context stopped; without the restart,
    // the next `run` would return immediately.
    io.run();
    io.restart();
}

// Hashes one after another on a single thread, so the figure is the cost of a hash without
// contention.
int measureHash()
{
    quillo::server::initCrypto();
    const auto cost = quillo::server::PasswordCost::production();
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        const std::string h = quillo::server::hashPassword("benchmark password", cost);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With five sorted samples, index 2 is the median and index 0 the minimum. The passes and
    // memory size in the text are fixed words, not read from `cost`.
    std::printf("argon2id production cost (3 passes, 64 MiB): median %.1f ms, min %.1f ms over 5 hashes\n",
                ms[2], ms[0]);
    return 0;
}

// One user syncs every 20 ms while sign-ins with wrong passwords arrive from `o.floodAddresses` source
// addresses as fast as the server answers them, until the duration ends.
int loginFlood(const Options& o)
{
    asio::io_context io(1);
    // The clock value makes the address new for each run, so repeated runs against the same data
    // directory do not register the same user twice.
    const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string email = "sync-" + run + "@load.test", password = "load test password";
    std::string token;
    {
        // Scoped so that the sign-in connection is closed before the flood starts.
        Connection c(io, o.port);
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                const std::string reg = "/api/auth/register", verify = "/api/auth/verify-email", none;
                const std::string body = nlohmann::json{{"email", email}, {"password", password}}.dump();
                co_await c.request(http::verb::post, reg, body, none);
                // Read right after the registration reply, so the mail has to be in the outbox by
                // then. The registration status is not checked; a failure on the way shows up as
                // an empty `token` below.
                const auto codes = outboxCodes(o.dataDir);
                const auto it = codes.find(email);
                const std::string vbody =
                    nlohmann::json{{"email", email},
                                   {"password", password},
                                   {"verification_code", it == codes.end() ? "" : it->second}}
                        .dump();
                auto [status, text] = co_await c.request(http::verb::post, verify, vbody, none);
                if (status == 200) token = nlohmann::json::parse(text).value("access_token", "");
            },
            asio::detached);
        io.run();
        io.restart();
    }
    if (token.empty()) {
        std::cerr << "the syncing user could not sign in\n";
        return 1;
    }
    // Taken after the sign-in, so setup does not use up the measured time.
    const auto end = Clock::now() + std::chrono::seconds(o.duration);
    std::vector<double> syncMs;
    std::map<int, long> syncStatuses, floodStatuses;
    for (int a = 0; a < o.floodAddresses; ++a) {
        // The last octet runs from 1 to `floodAddresses`; main caps that at 250, which keeps the
        // address valid.
        const std::string source = "127.0.1." + std::to_string(a + 1);
        for (int k = 0; k < 2; ++k)
            asio::co_spawn(
                io,
                [&, source]() -> awaitable<void> {
                    Connection conn(io, o.port, source);
                    const std::string target = "/api/auth/login", none;
                    const std::string body =
                        nlohmann::json{{"email", "flood@load.test"}, {"password", "wrong password"}}.dump();
                    asio::steady_timer timer(io);
                    while (Clock::now() < end) {
                        auto [status, text] = co_await conn.request(http::verb::post, target, body, none);
                        ++floodStatuses[status];
                        // Without the pause, quick refusals or failed connects would turn this
                        // loop into a busy spin on the one thread that also times the syncing
                        // user.
                        if (status == 503 || status < 0) { // told to come back: a short pause
                            timer.expires_after(std::chrono::milliseconds(100));
                            co_await timer.async_wait(tuple_awaitable);
                        }
                    }
                },
                asio::detached);
    }
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            Connection conn(io, o.port);
            asio::steady_timer timer(io);
            const std::string list = "/api/accounts", none;
            // Let the flood fill the queue first.
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(tuple_awaitable);
            while (Clock::now() < end) {
                const auto t = Clock::now();
                auto [status, text] = co_await conn.request(http::verb::get, list, none, token);
                // Covers the whole exchange, including a reconnect if one was needed. Failed
                // requests are timed too and counted under their status.
                syncMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                ++syncStatuses[status];
                // The pause starts after the reply, so the interval is 20 ms plus the latency: at
                // 5 ms per reply, about 40 requests a second.
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(tuple_awaitable);
            }
        },
        asio::detached);
    io.run();
    const double p50 = percentile(syncMs, 0.50), p99 = percentile(syncMs, 0.99);
    const double pmax = syncMs.empty() ? 0 : *std::max_element(syncMs.begin(), syncMs.end());
    std::printf("login flood from %d addresses (%d connections), %d s: sync p50 %.2f ms, p99 %.2f ms, max "
                "%.1f ms over %zu requests\n",
                o.floodAddresses, 2 * o.floodAddresses, o.duration, p50, p99, pmax, syncMs.size());
    for (const auto& [status, count] : syncStatuses)
        std::printf("  sync status %d: %ld\n", status, count);
    for (const auto& [status, count] : floodStatuses)
        std::printf("  sign-in status %d: %ld\n", status, count);
    // Succeeds only if 200 is the single status the syncing user saw. Sign-in statuses have no
    // influence. An empty map gives 1 as well, as when the duration is over before the first sync.
    return syncStatuses.size() == 1 && syncStatuses.count(200) ? 0 : 1;
}

} // namespace

// Parses the options, then runs one of three modes: the hash measurement, the login flood or the
// device replay. The replay registers and verifies its users, builds a timetable of jobs, lets a
// pool of connections work through it and prints the totals. Exit status 2 means bad usage, 1 a
// failed run, 0 a run without errors.
int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves `i` on, so the value is not taken for an option in the next round; at the end of
        // the arguments it yields an empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = static_cast<uint16_t>(std::stoi(next()));
        else if (a == "--data-dir")
            o.dataDir = next();
        else if (a == "--devices")
            o.devices = std::stoi(next());
        else if (a == "--duration")
            o.duration = std::stoi(next());
        else if (a == "--period")
            o.period = std::stoi(next());
        else if (a == "--connections")
            o.connections = std::stoi(next());
        else if (a == "--measure-hash")
            o.measureHash = true;
        else if (a == "--login-flood")
            o.floodAddresses = std::stoi(next());
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    // Placed before the checks below because this mode contacts no server and needs neither port
    // nor data directory.
    if (o.measureHash) return measureHash();
    // Bounded: never more than 20,000 devices or 10 minutes, loopback only.
    o.devices = std::clamp(o.devices, 1, 20'000);
    o.duration = std::clamp(o.duration, 1, 600);
    if (o.port == 0 || o.dataDir.empty()) {
        std::cerr << "--port and --data-dir are required\n";
        return 2;
    }
    if (o.floodAddresses > 0) {
        o.floodAddresses = std::min(o.floodAddresses, 250);
        return loginFlood(o);
    }

    asio::io_context io(1);
    // Sized once and not resized later: coroutines keep references to elements across suspensions,
    // and a reallocation would leave those dangling.
    std::vector<Device> devices(static_cast<size_t>(o.devices));
    const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string password = "load test password";
    // Counts failed requests, not devices: one device can add 1 for its registration and 1 for its
    // verification.
    long setupErrors = 0;

    // Setup (not measured): one user per device, registered and verified with the mailed code.
    auto t0 = Clock::now();
    parallel(io, o, o.devices, [&](Connection& c, int i) -> awaitable<void> {
        devices[i].email = "dev" + std::to_string(i) + "-" + run + "@load.test";
        const std::string body = nlohmann::json{{"email", devices[i].email}, {"password", password}}.dump();
        const std::string target = "/api/auth/register", none;
        auto [status, text] = co_await c.request(http::verb::post, target, body, none);
        if (status != 200) ++setupErrors;
    });
    // `parallel` returns only when all registrations have been answered, so a single scan of the
    // outbox serves every device.
    const auto codes = outboxCodes(o.dataDir);
    parallel(io, o, o.devices, [&](Connection& c, int i) -> awaitable<void> {
        const auto it = codes.find(devices[i].email);
        const std::string body = nlohmann::json{{"email", devices[i].email},
                                                {"password", password},
                                                {"verification_code", it == codes.end() ? "" : it->second}}
                                     .dump();
        const std::string target = "/api/auth/verify-email", none;
        auto [status, text] = co_await c.request(http::verb::post, target, body, none);
        if (status != 200) ++setupErrors;
    });
    std::printf("setup: %d users registered and verified in %.1f s (%ld errors)\n", o.devices,
                std::chrono::duration<double>(Clock::now() - t0).count(), setupErrors);

    // Measured: sign in once, then sync every period at the device's own phase, until the duration ends.
    Stats stats;
    // A fixed seed gives the same phases on each run with the same options, which keeps results
    // comparable.
    std::mt19937 rng(42);
    // One entry of the timetable. A job with `login` set signs the device in and then also does
    // its first sync.
    struct Job
    {
        Clock::time_point due;
        int device;
        bool login;
    };
    std::deque<Job> jobs;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.duration);
    {
        std::vector<Job> all;
        // In milliseconds: a period of 30 spreads the first jobs over 0 to 29,999 ms, so the
        // devices do not all arrive together.
        std::uniform_int_distribution<int> phase(0, o.period * 1000 - 1);
        for (int i = 0; i < o.devices; ++i) {
            const auto first = start + std::chrono::milliseconds(phase(rng));
            // With a duration of 60, a period of 30 and a phase of 5 s, a device gets a sign-in at
            // 5 s and a sync at 35 s; 65 s lies past `end`. The sign-in itself is queued without
            // that check, so every device has at least one job.
            all.push_back({first, i, true}); // sign-in, then at once the forced first sync
            for (auto t = first + std::chrono::seconds(o.period); t < end;
                 t += std::chrono::seconds(o.period))
                all.push_back({t, i, false});
        }
        // Workers take only the front of the queue, so it must be in order of due time. The stable
        // sort keeps device order among equal times.
        std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
        jobs.assign(all.begin(), all.end());
    }
    // These show whether the generator kept up. A job waits when all connections are busy, and
    // that wait is not part of the request latencies, so a large lag means the intended load was
    // not reached.
    long late = 0;
    double maxLagMs = 0;
    // Sends one request and records it; 2xx counts as success, and -1 for a transport failure as
    // an error. The strings are references used across suspensions, so callers must keep them
    // alive until the await ends.
    auto timed = [&](Connection& c, http::verb v, const std::string& target, const std::string& body,
                     const std::string& token) -> awaitable<void> {
        const auto t = Clock::now();
        auto [status, text] = co_await c.request(v, target, body, token);
        stats.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        ++stats.requests;
        ++stats.statuses[status];
        if (status < 200 || status >= 300) ++stats.errors;
    };
    for (int c = 0; c < o.connections; ++c) {
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                Connection conn(io, o.port);
                asio::steady_timer timer(io);
                while (!jobs.empty()) {
                    // Copied and popped before the first suspension, so no two workers get the
                    // same job. A connection is not tied to a device: the token travels with each
                    // request.
                    const Job job = jobs.front();
                    jobs.pop_front();
                    // A worker that is early holds its job until the due time while the others
                    // take later ones. An overdue job starts at once: due at 10.0 s and taken at
                    // 11.5 s, it has a lag of 1500 ms and counts as late.
                    if (job.due > Clock::now()) {
                        timer.expires_at(job.due);
                        co_await timer.async_wait(tuple_awaitable);
                    } else {
                        const double lag =
                            std::chrono::duration<double, std::milli>(Clock::now() - job.due).count();
                        maxLagMs = std::max(maxLagMs, lag);
                        if (lag > 1000) ++late;
                    }
                    Device& d = devices[job.device];
                    if (job.login) {
                        const std::string body =
                            nlohmann::json{{"email", d.email}, {"password", password}}.dump();
                        const std::string target = "/api/auth/login", none;
                        const auto t = Clock::now();
                        // Recorded here rather than through `timed`, because the reply body is
                        // needed for the token.
                        auto [status, text] = co_await conn.request(http::verb::post, target, body, none);
                        stats.latenciesMs.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                        ++stats.requests;
                        ++stats.statuses[status];
                        if (status != 200) {
                            ++stats.errors;
                            // Skips this job's first sync as well. The device's token stays empty,
                            // so its later jobs are dropped by the check below.
                            continue;
                        }
                        d.token = nlohmann::json::parse(text).value("access_token", "");
                    }
                    // A device without a token sends nothing, and the skipped sync is counted
                    // neither as a request nor as an error.
                    if (d.token.empty()) continue;
                    // Taken before the next suspension, so two jobs of one device running at once
                    // still get different ids.
                    const int n = ++d.counter;
                    // The ordered type writes the keys in the order given here; plain
                    // `nlohmann::json` would sort them.
                    const nlohmann::ordered_json account{{"id", "acc-" + std::to_string(n)},
                                                         {"name", "Load"},
                                                         {"issuer", "Bench"},
                                                         {"secret", "JBFHX9CSUMMI2IFV"},
                                                         {"algorithm", "SHA1"},
                                                         {"digits", 6},
                                                         {"period", 30}};
                    const std::string list = "/api/accounts", body = account.dump(), none;
                    const std::string previous = "/api/accounts/acc-" + std::to_string(n - 1);
                    co_await timed(conn, http::verb::post, list, body, d.token);
                    // The third sync posts acc-3 and deletes acc-2, so the list pulled next stays
                    // short however long the run is. At n = 1 there is no acc-0 to delete.
                    if (n > 1) co_await timed(conn, http::verb::delete_, previous, none, d.token);
                    co_await timed(conn, http::verb::get, list, none, d.token);
                }
            },
            asio::detached);
    }
    // Returns once the queue is empty and the last replies are in, which can be later than `end`.
    io.run();
    // The time really spent, including that tail, so the rate is not inflated by dividing by the
    // requested duration.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double p50 = percentile(stats.latenciesMs, 0.50), p99 = percentile(stats.latenciesMs, 0.99);
    const double pmax =
        stats.latenciesMs.empty() ? 0 : *std::max_element(stats.latenciesMs.begin(), stats.latenciesMs.end());
    std::printf("devices %d, period %d s, %d connections: %ld requests in %.1f s = %.0f req/s; p50 %.2f ms, "
                "p99 %.2f ms, "
                "max %.1f ms; errors %ld; late jobs (>1 s) %ld, max lag %.0f ms\n",
                o.devices, o.period, o.connections, stats.requests, seconds,
                static_cast<double>(stats.requests) / seconds, p50, p99, pmax, stats.errors, late, maxLagMs);
    for (const auto& [status, count] : stats.statuses)
        std::printf("  status %d: %ld\n", status, count);
    // A setup failure also fails the run, even if each measured request succeeded.
    return stats.errors == 0 && setupErrors == 0 ? 0 : 1;
}
