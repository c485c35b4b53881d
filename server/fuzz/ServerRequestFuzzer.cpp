// Feeds arbitrary bytes to the HTTP request parser the server uses and every complete request to the
// service (SQLite in memory, one signed-in user), half of them with that user's valid token so the account
// and password paths are reached. Every answer must be a status the client knows with a JSON error body.
#include "Config.h"
#include "Crypto.h"
#include "EmailSender.h"
#include "Repository.h"
#include "Service.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

using namespace quillo::server;
namespace http = boost::beast::http;

namespace {

class DropSender final : public EmailSender
{
public:
    void send(const EmailMessage&) override {}
};

struct World
{
    Config config;
    std::unique_ptr<Repository> repo;
    DropSender mail;
    std::unique_ptr<Service> service;
    std::string token;

    World()
    {
        initCrypto();
        config.testPasswordCost = true;
        config.ipRequestsPerMinute = 1 << 30;
        config.addressFailuresPer15Min = 1 << 20;
        config.codeResendSeconds = 0;
        config.maxAccountsPerUser = 200;
        repo = openSqliteRepository(":memory:", 1);
        const int64_t id =
            repo->createUser("fuzz@example.com", hashPassword("fuzz password", PasswordCost::test()), 1);
        repo->markVerified(id);
        token = newAccessToken();
        repo->addToken(sha256Hex(token), id, 1);
        service = std::make_unique<Service>(config, *repo, mail, std::string(32, 'k'),
                                            [] { return int64_t(1'800'000'000); });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size == 0) return 0;
    const bool authorised = (data[0] & 1) != 0;
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(16 * 1024);
    parser.body_limit(world.config.maxBodyBytes);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data + 1, size - 1), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;

    const auto& req = parser.get();
    Request in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.body = req.body();
    in.clientAddress = "127.0.0.1";
    if (auto it = req.find(http::field::authorization); it != req.end())
        in.authorization = std::string(it->value());
    if (authorised) in.authorization = "Bearer " + world.token;
    const Response out = world.service->handle(in);

    if (out.status < 200 || out.status > 599) std::abort();
    if (!out.body.empty()) {
        const auto parsed = nlohmann::json::parse(out.body, nullptr, false);
        if (parsed.is_discarded()) std::abort();
        if (out.status >= 400 && !(parsed.is_object() && parsed.contains("detail"))) std::abort();
    } else if (out.status != 204) {
        std::abort();
    }
    return 0;
}
