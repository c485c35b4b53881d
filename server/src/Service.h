#pragma once

#include "Background.h"
#include "Config.h"
#include "Crypto.h"
#include "EmailSender.h"
#include "Repository.h"
#include "Throttle.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

namespace quillo::server {

// One request as the HTTP layer hands it over: no Beast types, so the logic builds and tests on its own.
struct Request
{
    std::string method;
    std::string target; // path and query as sent
    std::string authorization;
    std::string body;
    std::string clientAddress;
};

struct Response
{
    int status = 200;
    std::string body; // JSON text, or empty
    std::vector<std::pair<std::string, std::string>> headers;
};

class Metrics;

// The form an e-mail address is stored and looked up in (NFKC, Unicode spaces trimmed, ASCII lower case).
std::string normalEmailAddress(const std::string& text);
// Brings records written by earlier versions to the current stored form (run at start, before serving):
// addresses normalised, device reports sealed with `key`.
void upgradeStoredRecords(Repository& repository, const std::string& key);

// A failure answer in the error form the client reads: {"detail": text or object}; a "retry_after_seconds"
// inside the object also goes out as the header Retry-After.
Response errorResponse(int status, const nlohmann::json& detail);

// The account service: every endpoint, synchronous. Runs on worker threads (it blocks on the database,
// on e-mail and on password hashing), several requests at once.
class Service
{
public:
    using Clock = std::function<int64_t()>; // seconds since the epoch

    Service(const Config& config, Repository& repository, EmailSender& email, std::string serverKey,
            Clock clock = {});

    Response handle(const Request& request);
    // Database failures are counted there (may be null).
    void setMetrics(Metrics* metrics) { m_metrics = metrics; }
    // Returns once the work left for after the answers (reset mails) is done.
    void waitForBackgroundWork() { m_background.waitIdle(); }
    // Whether answering the request hashes or verifies a password (the HTTP layer runs those apart).
    static bool hashesPassword(const Request& request);
    // Whether the request never waits long: no database, or only the health check's bounded one.
    static bool answersWithoutWaiting(const Request& request);

private:
    struct Ctx;
    Response route(Ctx& ctx);
    Response registerUser(Ctx& ctx);
    Response verifyEmail(Ctx& ctx);
    Response resendVerification(Ctx& ctx);
    Response login(Ctx& ctx);
    Response forgotPassword(Ctx& ctx);
    Response resetPassword(Ctx& ctx);
    Response changePassword(Ctx& ctx);
    Response me(Ctx& ctx);
    Response deleteMe(Ctx& ctx);
    Response listAccounts(Ctx& ctx);
    Response upsertAccount(Ctx& ctx);
    Response deleteAccount(Ctx& ctx, const std::string& encodedId);
    Response updateCheck(Ctx& ctx);
    Response deviceReport(Ctx& ctx);
    Response health();
    bool dataDirWritable(std::string& error) const;

    // Helpers.
    std::optional<Response> throttleClient(Ctx& ctx);
    std::optional<Response> throttleAddress(Ctx& ctx, const std::string& email);
    void countFailure(Ctx& ctx, const std::string& email);
    static std::string failureKey(const Ctx& ctx, const std::string& email);
    bool checkPassword(const std::optional<UserRow>& user, const std::string& password);
    std::string hash(const std::string& password);
    // Sends a new code of the purpose when the last one is older than the resend delay. Returns whether
    // one was sent and the seconds until another may be sent.
    std::pair<bool, int64_t> maybeSendCode(const UserRow& user, CodePurpose purpose, int64_t now,
                                           std::string* codeOut = nullptr);
    enum class CodeCheck { Ok, Wrong, Expired, TooMany, TooManyToday };
    CodeCheck checkCode(const UserRow& user, CodePurpose purpose, const std::string& code, int64_t now);
    Response tokenAnswer(const UserRow& user, int64_t now);
    Response verificationAnswer(const UserRow& user, const char* message, bool sent, int64_t resendAfter,
                                int64_t now);
    std::optional<int64_t> bearerUser(const Ctx& ctx, std::string* tokenHash = nullptr);
    // The stored form of the bearer token, without asking the database (nullopt: no usable header).
    static std::optional<std::string> bearerTokenHash(const Ctx& ctx);

    Config m_config;
    Repository& m_repo;
    EmailSender& m_email;
    std::string m_key;
    Clock m_clock;
    Metrics* m_metrics = nullptr;
    PasswordCost m_cost;
    std::counting_semaphore<64> m_hashSlots;
    std::string m_dummyHash; // verified against when the address is unknown, so timing says nothing
    RateLimiter m_perClient;
    RateLimiter m_addressFailures; // per (e-mail address, client address)
    RateLimiter m_clientFailures;  // per client address
    RateLimiter m_resetSends;
    RateLimiter m_deviceReports; // per client address
    // Last: its thread ends (finishing the queued jobs, which use the members above) before those go.
    Background m_background{1000};
};

} // namespace quillo::server
