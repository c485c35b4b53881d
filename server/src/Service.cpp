/*
 * Answers the HTTP API of the account service: sign-up, sign-in, password changes, stored
 * accounts, update checks and device reports. handle() builds one Ctx per request with the path
 * and a single reading of the clock, route() picks the handler, and standard exceptions end in
 * handle() as a 500. The password handlers pass the throttles and parse the body before the slow
 * hash check, then issue codes or tokens through the repository. Handlers share the rate limiters,
 * the hashing slots and the server key, which both seals stored texts and keys the hashes of
 * mailed codes.
 */
#include "Service.h"

#include "Log.h"
#include "Metrics.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace quillo::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reset codes have this fixed lifetime of 900 seconds; verification codes take theirs from the
// configuration.
constexpr int64_t kResetCodeTtlSeconds = 15 * 60;
// Applied to the normalised address, in bytes of UTF-8.
constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxIdBytes = 200;
constexpr size_t kMaxSecretBytes = 256;
constexpr size_t kMaxLabelCodePoints = 512; // an account's name and issuer
constexpr size_t kMaxAlgorithmBytes = 16;
constexpr size_t kMaxDeviceReportBytes = 16 * 1024;
constexpr size_t kMaxDeviceTextBytes = 256;
// Every body the clients send is an object of plain members, one object deep at most (a device report's
// hardware_info); anything nested deeper is refused before it is parsed.
constexpr int kMaxJsonDepth = 8;

// Serialises without indentation. Bytes that are not valid UTF-8 are replaced with U+FFFD, where
// the serialiser's default would throw and turn the answer into a 500.
Response jsonResponse(int status, const ordered_json& body)
{
    Response r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

Response ok(const ordered_json& body) { return jsonResponse(200, body); }

// The error form for cases a client has to tell apart: "detail" becomes an object with a readable
// text and a stable code, where the plain form has just a string.
Response message(int status, const char* text, const char* code)
{
    return errorResponse(status, json{{"message", text}, {"code", code}});
}

// The wait goes into the body, and errorResponse() copies it from there into the Retry-After
// header, so the two agree.
Response tooMany(int64_t seconds, const char* text = "请求过于频繁，请稍后再试")
{
    return errorResponse(429,
                         json{{"message", text}, {"code", "rate_limited"}, {"retry_after_seconds", seconds}});
}

Response badRequest(const char* text, const char* code = "invalid_request")
{
    return message(400, text, code);
}

// One answer for an unknown address and for a wrong password, so that it does not tell which of
// them was the case.
Response invalidCredentials() { return errorResponse(401, "邮箱或密码错误"); }

Response unauthorized() { return errorResponse(401, "登录已过期，请重新登录"); }

// Number of Unicode code points of a UTF-8 text (the client counts characters, not bytes).
size_t codePoints(const std::string& s)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is stored as C3 A9
    // and counts as 1, because A9 & C0 is 80.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    // A character outside the set was found above, so the search from the end finds one too and
    // the length is at least 1.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string normalEmail(const std::string& s) { return normalEmailAddress(s); }

// A cheap filter and no full address grammar; that the address exists is proven by the mailed
// code. Expects an address that is already normalised. Bytes above 0x7F pass.
bool plausibleEmail(const std::string& e)
{
    if (e.empty() || e.size() > kMaxEmailBytes) return false;
    // Refuses control characters, spaces and the separators of address lists, so the value stays
    // one recipient on one line.
    for (unsigned char c : e)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
    const auto at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
    const auto dot = e.find('.', at + 2);
    return dot != std::string::npos && dot + 1 < e.size();
}

// The minimum counts characters and the maximum counts bytes: eight Chinese characters (24 bytes)
// are long enough, while the byte limit bounds the input of the hash.
bool goodPassword(const std::string& p) { return codePoints(p) >= 8 && p.size() <= kMaxPasswordBytes; }

// The text member of a body object; absent when missing or of another type.
std::optional<std::string> member(const json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The value of one hexadecimal digit in either case, or -1, which percentDecode() takes as a
// malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the %XX escapes of a path segment: "a%2Fb" becomes "a/b". A "+" stays a plus sign, as
// this is a path and not form data. An escape that is cut short or not hexadecimal gives nullopt.
// The result may hold any byte, zero included.
std::optional<std::string> percentDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4" the second would be past the end.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The cast matters where char is signed: without it the bytes of UTF-8 text above 0x7F would be
// negative and count as control characters.
bool hasControl(const std::string& s)
{
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Dotted decimal versions; missing parts count as 0, a non-numeric part compares as 0.
int compareVersions(const std::string& a, const std::string& b)
{
    auto parts = [](const std::string& v) {
        std::vector<long> out;
        size_t i = 0;
        // The bound includes v.size(), so an empty text still gives one part of 0 and "1." gives 1
        // and 0.
        while (i <= v.size()) {
            const size_t dot = v.find('.', i);
            const std::string piece = v.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
            long n = 0;
            // from_chars stops at the first character that is not a digit and leaves n alone when
            // it reads no number or one too large. "2-beta" gives 2 and "beta" gives 0.
            std::from_chars(piece.data(), piece.data() + piece.size(), n);
            out.push_back(n);
            if (dot == std::string::npos) break;
            i = dot + 1;
        }
        return out;
    };
    auto pa = parts(a), pb = parts(b);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Parts compare as numbers:
    // "1.9" is below "1.10", which a comparison of texts would get wrong.
    const size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

// Whether the brackets of a JSON text nest at most `maxDepth` deep, counting only those outside strings.
// Runs before the parser, so no tree deeper than that is ever built (the library's serialiser recurses
// once per level).
bool nestingWithin(std::string_view text, int maxDepth)
{
    // One pass without recursion or allocation. A device report with hardware_info reaches depth
    // 2. Brackets are counted and not matched by kind; text whose brackets do not pair is left for
    // the parser to refuse.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that an escaped quote does not end the string and
            // expose brackets inside it to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The members of a device report the app sends, each of its type and bounded; others are not kept.
// nullopt when a known member has another type or is too long.
std::optional<ordered_json> deviceReportOf(const json& body)
{
    enum class Kind { Text, Integer, Flag };
    struct Field
    {
        const char* key;
        Kind kind;
    };
    static constexpr Field kTop[] = {{"installation_id", Kind::Text},
                                     {"platform", Kind::Text},
                                     {"hostname", Kind::Text},
                                     {"manufacturer", Kind::Text},
                                     {"model", Kind::Text},
                                     {"os_name", Kind::Text},
                                     {"os_version", Kind::Text},
                                     {"is_physical_device", Kind::Flag},
                                     {"identity_source", Kind::Text},
                                     {"app_version", Kind::Text},
                                     {"app_build", Kind::Text},
                                     {"locale", Kind::Text},
                                     {"timezone_offset_minutes", Kind::Integer}};
    static constexpr Field kHardware[] = {{"architecture", Kind::Text},
                                          {"processor_count", Kind::Integer},
                                          {"memory_bytes", Kind::Integer},
                                          {"smbios_uuid", Kind::Text},
                                          {"board_serial", Kind::Text}};
    // Copies the listed fields from one object to another and reports whether all of them were
    // acceptable. The output follows the order of the table and not that of the client. A field
    // that is null counts as absent, and one that is not listed is ignored.
    const auto keep = [](const json& from, const auto& fields, ordered_json& to) {
        for (const Field& f : fields) {
            const auto it = from.find(f.key);
            if (it == from.end() || it->is_null()) continue;
            // The type is tested before the size, because get_ref() throws on a value that is not
            // a string. Texts are bounded in bytes. A number written with a fraction, such as 8.0,
            // is not an integer here.
            const bool good =
                f.kind == Kind::Text
                    ? it->is_string() && it->get_ref<const std::string&>().size() <= kMaxDeviceTextBytes
                : f.kind == Kind::Integer ? it->is_number_integer()
                                          : it->is_boolean();
            if (!good) return false;
            to[f.key] = *it;
        }
        return true;
    };
    ordered_json out = ordered_json::object();
    if (!keep(body, kTop, out)) return std::nullopt;
    // The nested object is filtered by its own table, so unknown members are dropped at both
    // levels. One bad member in it refuses the whole report.
    if (const auto it = body.find("hardware_info"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        ordered_json hardware = ordered_json::object();
        if (!keep(*it, kHardware, hardware)) return std::nullopt;
        out["hardware_info"] = std::move(hardware);
    }
    return out;
}

int64_t systemSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Holds one of the bounded hashing slots for the life of one hash or verification.
class HashSlot
{
public:
    // Blocks until a slot is free. The destructor gives the slot back on every way out of the
    // scope, an exception from the hash included. A thread should hold one at a time: with a
    // single slot, asking for a second would wait forever.
    explicit HashSlot(std::counting_semaphore<64>& s) : m_s(s) { m_s.acquire(); }
    ~HashSlot() { m_s.release(); }

private:
    std::counting_semaphore<64>& m_s;
};

} // namespace

// An address in one form for lookalikes: NFKC (full-width letters become ASCII, a non-breaking or
// ideographic space a plain one), Unicode spaces and invisible marks trimmed at both ends, ASCII letters
// in lower case, so "Ｍｅｉ@example.com\u00a0" and "mei@example.com" are one user.
std::string normalEmailAddress(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU: no NFKC data");
    const icu::UnicodeString n = nfkc->normalize(icu::UnicodeString::fromUTF8(text), status);
    // A failed normalisation gives the empty address, which plausibleEmail() refuses and
    // upgradeStoredRecords() skips.
    if (U_FAILURE(status)) return {};
    // The code points listed by number are the zero-width and joiner marks that the white space
    // property does not cover.
    const auto blank = [](UChar32 c) {
        return u_isUWhiteSpace(c) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
    };
    // The indexes count UTF-16 units, and moveIndex32() steps by whole code points, so a surrogate
    // pair is not cut in half. In a text of blanks alone, begin reaches end and the result is
    // empty.
    int32_t begin = 0, end = n.length();
    while (begin < end && blank(n.char32At(begin)))
        begin = n.moveIndex32(begin, 1);
    while (end > begin && blank(n.char32At(n.moveIndex32(end, -1))))
        end = n.moveIndex32(end, -1);
    std::string out;
    n.tempSubStringBetween(begin, end).toUTF8String(out);
    // Lower-casing comes after the normalisation, because a full-width capital only becomes an
    // ASCII one there. Bytes of longer UTF-8 sequences lie above 0x7F and are left alone; "É"
    // keeps its case.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// May run again on the same database. An address that is normalised but still not ASCII is
// returned by the query each time and skipped as unchanged, and sealed reports are no longer JSON
// objects. The key must be the one that opens the other records.
void upgradeStoredRecords(Repository& repository, const std::string& key)
{
    for (const auto& [id, stored] : repository.usersWithNonAsciiEmail()) {
        const std::string normal = normalEmailAddress(stored);
        // An empty normal form would leave the user without an address, so the stored one stays.
        if (normal.empty() || normal == stored) continue;
        try {
            repository.setUserEmail(id, normal);
            logInfo("stored address normalised", {{"user", id}});
        } catch (const DuplicateKey&) {
            // Another user already has the address's normal form: that one keeps it, and this lookalike
            // can no longer sign in (an operator may remove it with "admin delete-user").
            logWarn("stored address left as it was: another user has its normal form", {{"user", id}});
        }
    }
    const int64_t sealed = repository.sealClearDeviceReports(
        [&](const std::string& report) { return toHex(seal(key, report)); });
    if (sealed) logInfo("device reports sealed", {{"count", sealed}});
}

// Wraps the detail, a string or an object, as {"detail": ...}. A detail object with
// "retry_after_seconds": 30 also gets the header "Retry-After: 30"; other wait members, such as
// "resend_after_seconds", add no header.
Response errorResponse(int status, const json& detail)
{
    Response r = jsonResponse(status, ordered_json{{"detail", detail}});
    if (detail.is_object()) {
        const auto it = detail.find("retry_after_seconds");
        if (it != detail.end() && it->is_number_integer())
            r.headers.emplace_back("Retry-After", std::to_string(it->get<int64_t>()));
    }
    return r;
}

// What one request carries from handle() through route() into its handler. It refers to the
// request without copying it, so it must not outlive the call; work that runs later has to copy
// what it needs.
struct Service::Ctx
{
    const Request& request;
    std::string path;
    json body; // parsed lazily by requireBody
    // Read once per request in seconds, so that throttles, code expiry and token checks within one
    // request agree on the time.
    int64_t now = 0;

    // The body as a JSON object, or the 400 answer.
    std::optional<Response> requireBody()
    {
        if (!nestingWithin(request.body, kMaxJsonDepth))
            return badRequest("请求内容嵌套过深", "invalid_json");
        // The third argument turns parse exceptions off: malformed text gives a discarded value,
        // which is answered with 400 and not with the 500 that an exception would lead to.
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return badRequest("请求内容不是有效的 JSON", "invalid_json");
        // The handlers look members up by name, which needs an object; a valid JSON array or
        // number is refused here.
        if (!body.is_object()) return badRequest("请求内容必须是 JSON 对象", "invalid_json");
        return std::nullopt;
    }
};

// The configuration, repository and mail sender must outlive the service when held by reference.
// An empty clock means the system clock. The number of hashing slots is kept within 1 and 64: with
// none every hash would wait forever, and 64 is the most that the semaphore type allows.
Service::Service(const Config& config, Repository& repository, EmailSender& email, std::string serverKey,
                 Clock clock)
    : m_config(config), m_repo(repository), m_email(email), m_key(std::move(serverKey)),
      m_clock(clock ? std::move(clock) : Clock(systemSeconds)),
      m_cost(config.testPasswordCost ? PasswordCost::test() : PasswordCost::production()),
      m_hashSlots(std::clamp(config.hashWorkers, 1, 64)), m_perClient(config.ipRequestsPerMinute, 60),
      m_addressFailures(config.addressFailuresPer15Min, 15 * 60),
      m_clientFailures(config.clientFailuresPer15Min, 15 * 60),
      m_resetSends(1, std::max(1, config.codeResendSeconds)),
      m_deviceReports(config.deviceReportsPerHour, 3600)
{
    // Made with the same cost as real hashes, so that checkPassword() takes about as long for an
    // unknown address as for a known one.
    m_dummyHash = hashPassword("not a password of anyone", m_cost);
    // At least one day, whatever the configuration says: 0 days would otherwise make tokens idle
    // at once.
    m_repo.setTokenIdleSeconds(int64_t(std::max(1, config.tokenIdleDays)) * 86400);
}

// The entry point for a request. Throttles, refusals and wrong input come back as ordinary
// responses; an exception means a failure of the service, and the client gets the same general
// text for each kind while the details go to the log.
Response Service::handle(const Request& request)
{
    Ctx ctx{request, {}, {}, m_clock()};
    // Without a "?" the position is npos and the whole target is the path. The query string is not
    // used for routing, nor logged with the path.
    const auto q = request.target.find('?');
    ctx.path = request.target.substr(0, q);
    try {
        return route(ctx);
    } catch (const DatabaseError& e) {
        // DatabaseError is caught before std::exception, which it derives from, so that database
        // failures alone reach this counter. The metrics object is optional.
        if (m_metrics) m_metrics->databaseError();
        logError("request failed", {{"path", ctx.path}, {"error", e.what()}});
        return errorResponse(500, "服务暂时不可用，请稍后重试");
    } catch (const std::exception& e) {
        // The text of a database or mail failure never holds request secrets (those are bound, not
        // formatted into statements).
        logError("request failed", {{"path", ctx.path}, {"error", e.what()}});
        return errorResponse(500, "服务暂时不可用，请稍后重试");
    }
}

// Tells from the method and path alone whether a request may lead to a password hash. The list has
// to match the handlers that call hash() or checkPassword(): forgot-password does neither and is
// left out, and "me" does so only for DELETE.
bool Service::hashesPassword(const Request& request)
{
    static const std::string kPrefix = "/api/auth/";
    if (request.target.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    // The prefix holds no "?", so the subtraction cannot go below zero. Without a query, npos less
    // the prefix length is still far beyond the text, and substr() stops at its end.
    const std::string op = request.target.substr(kPrefix.size(), request.target.find('?') - kPrefix.size());
    if (request.method == "DELETE") return op == "me";
    if (request.method != "POST") return false;
    return op == "register" || op == "verify-email" || op == "resend-verification" || op == "login" ||
           op == "reset-password" || op == "change-password";
}

// Drops the query as handle() does, so "/healthz?x=1" is recognised too. The method is not looked
// at.
bool Service::answersWithoutWaiting(const Request& request)
{
    const std::string path = request.target.substr(0, request.target.find('?'));
    return path == "/healthz" || path == "/api/app/update-check";
}

Response Service::route(Ctx& ctx)
{
    const std::string& m = ctx.request.method;
    const std::string& p = ctx.path;
    // Runs the handler when the method fits, else answers 405 with the Allow header that HTTP
    // requires with it. Paths that take two methods build their own answer below.
    auto only = [&](const char* method, auto&& fn) -> Response {
        if (m != method) {
            Response r = errorResponse(405, "Method Not Allowed");
            r.headers.emplace_back("Allow", method);
            return r;
        }
        return fn();
    };
    if (p == "/healthz") return only("GET", [&] { return health(); });
    if (p.rfind("/api/auth/", 0) == 0) {
        // 10 is the length of "/api/auth/". An operation that matches none of the names falls
        // through to the 404 at the end.
        const std::string op = p.substr(10);
        if (op == "register") return only("POST", [&] { return registerUser(ctx); });
        if (op == "verify-email") return only("POST", [&] { return verifyEmail(ctx); });
        if (op == "resend-verification") return only("POST", [&] { return resendVerification(ctx); });
        if (op == "login") return only("POST", [&] { return login(ctx); });
        if (op == "forgot-password") return only("POST", [&] { return forgotPassword(ctx); });
        if (op == "reset-password") return only("POST", [&] { return resetPassword(ctx); });
        if (op == "change-password") return only("POST", [&] { return changePassword(ctx); });
        if (op == "me") {
            if (m == "GET") return me(ctx);
            if (m == "DELETE") return deleteMe(ctx);
            Response r = errorResponse(405, "Method Not Allowed");
            r.headers.emplace_back("Allow", "GET, DELETE");
            return r;
        }
    }
    if (p == "/api/accounts") {
        if (m == "GET") return listAccounts(ctx);
        if (m == "POST") return upsertAccount(ctx);
        Response r = errorResponse(405, "Method Not Allowed");
        r.headers.emplace_back("Allow", "GET, POST");
        return r;
    }
    // 14 is the length of "/api/accounts/"; what follows is passed on still percent-encoded, and
    // deleteAccount() decodes it.
    if (p.rfind("/api/accounts/", 0) == 0)
        return only("DELETE", [&] { return deleteAccount(ctx, p.substr(14)); });
    if (p == "/api/app/update-check") return only("POST", [&] { return updateCheck(ctx); });
    if (p == "/api/devices/current") return only("PUT", [&] { return deviceReport(ctx); });
    return errorResponse(404, "Not Found");
}

// ---------------------------------------------------------------------------------------------------------
// Helpers

std::optional<Response> Service::throttleClient(Ctx& ctx)
{
    // hit() counts this request and returns the seconds to wait, 0 when it is admitted.
    if (const int64_t wait = m_perClient.hit(ctx.request.clientAddress, ctx.now)) {
        logWarn("client throttled", {{"client", ctx.request.clientAddress}, {"path", ctx.path}});
        return tooMany(wait);
    }
    return std::nullopt;
}

// Failures are counted per (address, client) pair and per client: another client's wrong passwords
// never lock the owner out, and one client cannot try many addresses either.
std::string Service::failureKey(const Ctx& ctx, const std::string& email)
{
    return email + '\n' + ctx.request.clientAddress;
}

// Only asks and counts nothing; the handlers call countFailure() once a try has failed. Called
// before checkPassword(), so a blocked client does not take a hashing slot. The longer of the two
// waits is reported: with 40 seconds for the pair and 300 for the client, the answer says 300.
std::optional<Response> Service::throttleAddress(Ctx& ctx, const std::string& email)
{
    const int64_t wait = std::max(m_addressFailures.blockedFor(failureKey(ctx, email), ctx.now),
                                  m_clientFailures.blockedFor(ctx.request.clientAddress, ctx.now));
    if (wait) {
        logWarn("address throttled", {{"address", email}, {"path", ctx.path}});
        return tooMany(wait, "尝试次数过多，请稍后再试");
    }
    return std::nullopt;
}

// A failure goes to both counters. A successful sign-in clears just the one of the pair, so
// signing in to one account does not wipe what the client failed on other addresses.
void Service::countFailure(Ctx& ctx, const std::string& email)
{
    m_addressFailures.record(failureKey(ctx, email), ctx.now);
    m_clientFailures.record(ctx.request.clientAddress, ctx.now);
}

// The slot is held for this one hash. changePassword() needs two hashes and takes a slot for each
// in turn, so it cannot block itself.
std::string Service::hash(const std::string& password)
{
    HashSlot slot(m_hashSlots);
    return hashPassword(password, m_cost);
}

// Returns false for a user that does not exist, but only after the same hashing work as for one
// that does, so the time of the answer does not tell who is registered. A true result therefore
// means that `user` holds a value, which the callers rely on.
bool Service::checkPassword(const std::optional<UserRow>& user, const std::string& password)
{
    HashSlot slot(m_hashSlots);
    if (!user) {
        // The result is dropped on purpose: even the text behind the dummy hash must not sign
        // anyone in.
        verifyPassword(m_dummyHash, password);
        return false;
    }
    return verifyPassword(user->passwordHash, password);
}

// Makes, stores and mails a new code unless a live one was sent too recently. Returns whether a
// code went out and the seconds until the next may be asked for. `codeOut` is filled only when a
// code was sent.
std::pair<bool, int64_t> Service::maybeSendCode(const UserRow& user, CodePurpose purpose, int64_t now,
                                                std::string* codeOut)
{
    const int64_t delay = m_config.codeResendSeconds;
    if (const auto existing = m_repo.findCode(user.id, purpose)) {
        // With sentAt 1000 and a delay of 60, a call at 1030 sends nothing and returns 30. An
        // expired code does not hold back a new one, even when the delay is longer than the
        // lifetime of the code.
        const int64_t ready = existing->sentAt + delay;
        if (now < ready && existing->expiresAt > now) return {false, ready - now};
    }
    const std::string code = newDigitCode();
    const int64_t ttl = purpose == CodePurpose::Verify ? m_config.codeTtlSeconds : kResetCodeTtlSeconds;
    // Only the keyed hash of the code is stored; the code itself goes into the mail. The new row
    // starts with 0 attempts.
    m_repo.putCode(user.id, purpose, CodeRow{keyedCodeHash(m_key, code), now + ttl, now, 0});
    EmailMessage mail;
    mail.to = user.email;
    if (purpose == CodePurpose::Verify) {
        mail.subject = "Quillo 邮箱验证码";
        mail.body = "你的 Quillo 邮箱验证码是 " + code + "，" + std::to_string(ttl / 60) + " 分钟内有效。";
    } else {
        mail.subject = "Quillo 密码重置验证码";
        mail.body =
            "你的 Quillo 密码重置验证码是 " + code + "，" + std::to_string(ttl / 60) + " 分钟内有效。";
    }
    try {
        m_email.send(mail);
    } catch (...) {
        // A code that was not mailed must not stay: its sentAt would hold back the next request
        // although the user received nothing. The exception goes on to the caller.
        m_repo.deleteCode(user.id, purpose);
        throw;
    }
    logInfo((purpose == CodePurpose::Verify ? "verification code sent to " : "reset code sent to ") +
            user.email);
    if (codeOut) *codeOut = code;
    return {true, delay};
}

// Compares a code with the live one of the user and purpose, counting a wrong try. The limits are
// tested before the comparison, so even the right code is refused once they are reached. Ok does
// not use the code up; that is left to the caller's next repository call.
Service::CodeCheck Service::checkCode(const UserRow& user, CodePurpose purpose, const std::string& code,
                                      int64_t now)
{
    // A reset code is guessed against over many codes: the wrong tries of a day are capped per account,
    // in the database (a restart forgets nothing).
    const bool capped = purpose == CodePurpose::Reset;
    // Whole days since the epoch, so the daily count starts anew at midnight UTC.
    const int64_t day = now / 86400;
    if (capped && m_repo.codeFailures(user.id, purpose, day) >= m_config.resetFailuresPerDay)
        return CodeCheck::TooManyToday;
    const auto row = m_repo.findCode(user.id, purpose);
    if (!row || row->expiresAt <= now) return CodeCheck::Expired;
    if (row->attempts >= m_config.codeMaxAttempts) return CodeCheck::TooMany;
    if (!constantTimeEquals(keyedCodeHash(m_key, code), row->codeHash)) {
        if (capped) m_repo.recordCodeFailure(user.id, purpose, day);
        const int attempts = m_repo.countCodeAttempt(user.id, purpose);
        // The try that reaches the limit already reports it: with a limit of 5, the fifth wrong
        // code gives TooMany and not Wrong, which tells the user to ask for a new code.
        return attempts >= m_config.codeMaxAttempts ? CodeCheck::TooMany : CodeCheck::Wrong;
    }
    return CodeCheck::Ok;
}

// The token itself exists only in this answer. The database gets its SHA-256, the same digest that
// bearerTokenHash() computes when the token comes back.
Response Service::tokenAnswer(const UserRow& user, int64_t now)
{
    const std::string token = newAccessToken();
    m_repo.addToken(sha256Hex(token), user.id, now);
    return ok(ordered_json{{"access_token", token},
                           {"token_type", "bearer"},
                           {"user", ordered_json{{"id", user.id}, {"email", user.email}}}});
}

// Reads the code's row again, because the live code may be an earlier one: a code made 200 seconds
// ago with a lifetime of 600 has 400 left. Without a row the configured lifetime is reported.
Response Service::verificationAnswer(const UserRow& user, const char* text, bool sent, int64_t resendAfter,
                                     int64_t now)
{
    int64_t expires = m_config.codeTtlSeconds;
    if (const auto row = m_repo.findCode(user.id, CodePurpose::Verify))
        expires = std::max<int64_t>(0, row->expiresAt - now);
    return ok(ordered_json{{"email", user.email},
                           {"message", text},
                           {"expires_in_seconds", expires},
                           {"resend_after_seconds", resendAfter},
                           {"code_sent", sent}});
}

// Takes the scheme written as "Bearer" or "bearer" and nothing else. Returns the digest of the
// token without asking the database, so a result does not mean that the token is valid.
std::optional<std::string> Service::bearerTokenHash(const Ctx& ctx)
{
    const std::string& h = ctx.request.authorization;
    if (h.size() <= 7 || (h.compare(0, 7, "Bearer ") != 0 && h.compare(0, 7, "bearer ") != 0))
        return std::nullopt;
    const std::string token = trimmed(h.substr(7));
    // The length is bounded before hashing, as the header comes straight from the client.
    if (token.empty() || token.size() > 256) return std::nullopt;
    return sha256Hex(token);
}

std::optional<int64_t> Service::bearerUser(const Ctx& ctx, std::string* tokenHash)
{
    const auto digest = bearerTokenHash(ctx);
    if (!digest) return std::nullopt;
    // Filled before the lookup, so it is also set when the token turns out to be unknown; use it
    // only when a user was returned.
    if (tokenHash) *tokenHash = *digest;
    return m_repo.userOfToken(*digest, ctx.now);
}

// ---------------------------------------------------------------------------------------------------------
// Authentication

Response Service::registerUser(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    const std::string password = member(ctx.body, "password").value_or("");
    if (!plausibleEmail(email)) return badRequest("请输入有效的邮箱地址", "invalid_email");
    if (!goodPassword(password)) return badRequest("密码至少 8 位", "weak_password");

    auto user = m_repo.findUser(email);
    // A verified address is refused before the costly hash. An unverified one goes on, since its
    // owner may have lost the first mail.
    if (user && user->verified) return message(409, "该邮箱已注册，请直接登录", "email_taken");
    const std::string passwordHash = hash(password);
    if (user) {
        // Never verified: the first registration stands while its code is live, so nobody can put
        // another password on an address while its owner proves it; once the code has expired, the
        // address may be registered afresh.
        const auto code = m_repo.findCode(user->id, CodePurpose::Verify);
        // While the code is live, the new password is dropped without a word and the first one
        // stays valid. verifyEmail() asks for the password as well as the code, so it must be the
        // one from the first registration.
        if (!code || code->expiresAt <= ctx.now) {
            m_repo.setPassword(user->id, passwordHash);
            user->passwordHash = passwordHash;
        }
    } else {
        try {
            const int64_t id = m_repo.createUser(email, passwordHash, ctx.now);
            user = UserRow{id, email, passwordHash, false};
        } catch (const DuplicateKey&) {
            // Another request registered the address between the lookup above and this insert; the
            // unique key decides who was first.
            return message(409, "该邮箱已注册，请直接登录", "email_taken");
        }
    }
    // Within the resend delay no second mail goes out, and the answer still succeeds with
    // code_sent false and the seconds left.
    const auto [sent, resendAfter] = maybeSendCode(*user, CodePurpose::Verify, ctx.now);
    return verificationAnswer(*user, sent ? "验证码已发送至邮箱" : "验证码已发送，请查收邮件", sent,
                              resendAfter, ctx.now);
}

// Needs both the password and the mailed code. The password comes first, so someone without it can
// neither try codes nor use up the attempts of the real owner.
Response Service::verifyEmail(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    const std::string code = trimmed(member(ctx.body, "verification_code").value_or(""));
    const std::string password = member(ctx.body, "password").value_or("");
    if (auto r = throttleAddress(ctx, email)) return *r;

    const auto user = m_repo.findUser(email);
    if (!checkPassword(user, password)) {
        countFailure(ctx, email);
        return invalidCredentials();
    }
    // An address that is already verified needs no code: the right password signs in. This also
    // serves a client that repeats the request after losing the first answer.
    if (user->verified) return tokenAnswer(*user, ctx.now);
    switch (checkCode(*user, CodePurpose::Verify, code, ctx.now)) {
    case CodeCheck::Ok:
        break;
    case CodeCheck::TooMany:
    case CodeCheck::TooManyToday:
        // Wrong codes count like wrong passwords, so they lead to the same throttle over many
        // codes.
        countFailure(ctx, email);
        return badRequest("验证码错误次数过多，请重新发送验证码", "too_many_attempts");
    case CodeCheck::Wrong:
    case CodeCheck::Expired:
        countFailure(ctx, email);
        return badRequest("验证码错误或已过期", "invalid_code");
    }
    m_repo.markVerified(user->id);
    m_addressFailures.forget(failureKey(ctx, email));
    logInfo("address verified", {{"user", user->id}});
    return tokenAnswer(*user, ctx.now);
}

// Asks for the password, so that a stranger cannot have mail sent to an address that is waiting
// for verification.
Response Service::resendVerification(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    const std::string password = member(ctx.body, "password").value_or("");
    if (auto r = throttleAddress(ctx, email)) return *r;
    const auto user = m_repo.findUser(email);
    if (!checkPassword(user, password)) {
        countFailure(ctx, email);
        return invalidCredentials();
    }
    if (user->verified) return message(409, "邮箱已验证，请直接登录", "already_verified");
    const auto [sent, resendAfter] = maybeSendCode(*user, CodePurpose::Verify, ctx.now);
    // Unlike registerUser() and login(), which report code_sent false, this answers 429 within the
    // delay, because a new mail is all that was asked for.
    if (!sent) return tooMany(resendAfter, "验证码发送过于频繁，请稍后再试");
    return verificationAnswer(*user, "验证码已重新发送", true, resendAfter, ctx.now);
}

Response Service::login(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    const std::string password = member(ctx.body, "password").value_or("");
    if (auto r = throttleAddress(ctx, email)) return *r;
    const auto user = m_repo.findUser(email);
    if (!checkPassword(user, password)) {
        countFailure(ctx, email);
        return invalidCredentials();
    }
    // The right password on an unverified address gives 403 instead of a token. A new code is
    // mailed when the delay allows it, and the members of the answer let the client go straight to
    // entering the code.
    if (!user->verified) {
        const auto [sent, resendAfter] = maybeSendCode(*user, CodePurpose::Verify, ctx.now);
        int64_t expires = m_config.codeTtlSeconds;
        if (const auto row = m_repo.findCode(user->id, CodePurpose::Verify))
            expires = std::max<int64_t>(0, row->expiresAt - ctx.now);
        return errorResponse(403, json{{"verification_required", true},
                                       {"email", user->email},
                                       {"message", "请先完成邮箱验证"},
                                       {"code", "verification_required"},
                                       {"expires_in_seconds", expires},
                                       {"resend_after_seconds", resendAfter},
                                       {"code_sent", sent}});
    }
    m_addressFailures.forget(failureKey(ctx, email));
    return tokenAnswer(*user, ctx.now);
}

// Starts a password reset by mailing a code. Outside a test deployment the answer does not depend
// on whether the address has a user; the lookup and the mail run in the background. One request
// per address is admitted in each resend interval.
Response Service::forgotPassword(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    if (!plausibleEmail(email)) return badRequest("请输入有效的邮箱地址", "invalid_email");
    // Counted per address whether or not a user has it, so the answer tells nothing about who is registered.
    if (const int64_t wait = m_resetSends.hit(email, ctx.now))
        return tooMany(wait, "验证码发送过于频繁，请稍后再试");
    ordered_json answer{{"message", "如果该邮箱已注册，重置验证码已发送至邮箱"}};
    if (!m_config.testDeployment) {
        // The same answer after the same work for every address: looking the address up, storing a code
        // and mailing it happen after the answer, so neither its time nor a failing mail relay tells who
        // is registered.
        const bool queued = m_background.post([this, email, now = ctx.now] {
            try {
                if (const auto user = m_repo.findUser(email)) maybeSendCode(*user, CodePurpose::Reset, now);
            } catch (const std::exception& e) {
                logError("reset code not sent", {{"error", e.what()}});
            }
        });
        // A job that is not accepted is answered with 503 and a wait of 5 seconds. This depends on
        // the load and not on the address.
        if (!queued)
            return errorResponse(
                503, json{{"message", "服务繁忙，请稍后再试"}, {"code", "busy"}, {"retry_after_seconds", 5}});
        return ok(answer);
    }
    // A test deployment hands the code out in the answer, which tells who is registered anyway.
    if (const auto user = m_repo.findUser(email)) {
        // Filled only when a code was sent; within the delay the request is answered with 429
        // before it is read.
        std::string code;
        const auto [sent, resendAfter] = maybeSendCode(*user, CodePurpose::Reset, ctx.now, &code);
        if (!sent) return tooMany(resendAfter, "验证码发送过于频繁，请稍后再试");
        answer["reset_code"] = code;
    }
    return ok(answer);
}

// Sets a new password against the mailed code, without the old password or a token. The new
// password is checked before the code, so one that is too short does not cost an attempt.
Response Service::resetPassword(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    if (auto r = ctx.requireBody()) return *r;
    const std::string email = normalEmail(member(ctx.body, "email").value_or(""));
    const std::string code = trimmed(member(ctx.body, "reset_code").value_or(""));
    const std::string password = member(ctx.body, "new_password").value_or("");
    if (!goodPassword(password)) return badRequest("密码至少 8 位", "weak_password");
    if (auto r = throttleAddress(ctx, email)) return *r;
    const auto user = m_repo.findUser(email);
    if (!user) {
        countFailure(ctx, email);
        // The same text and code as for a wrong code, so the answer does not tell that the address
        // is unknown.
        return badRequest("重置码错误或已过期", "invalid_code");
    }
    switch (checkCode(*user, CodePurpose::Reset, code, ctx.now)) {
    case CodeCheck::Ok:
        break;
    case CodeCheck::TooMany:
        countFailure(ctx, email);
        return badRequest("重置码错误次数过多，请重新获取", "too_many_attempts");
    case CodeCheck::TooManyToday:
        // The seconds until midnight UTC, when the daily count starts anew: 82800 seconds into the
        // day leaves 3600. The try is not counted again, since the daily limit already holds.
        return tooMany(86400 - ctx.now % 86400, "重置码错误次数过多，请明天再试");
    case CodeCheck::Wrong:
    case CodeCheck::Expired:
        countFailure(ctx, email);
        return badRequest("重置码错误或已过期", "invalid_code");
    }
    // Every signed-in device must sign in again with the new password.
    m_repo.replacePassword(user->id, hash(password), std::string(), true);
    m_addressFailures.forget(failureKey(ctx, email));
    logInfo("password reset", {{"user", user->id}});
    return ok(ordered_json{{"message", "密码已重置"}});
}

// Needs a valid token and the old password. The digest of the token is kept from the lookup,
// because replacePassword() spares the token with that digest when it revokes the others.
Response Service::changePassword(Ctx& ctx)
{
    // Two hashes per request: throttled like the sign-in.
    if (auto r = throttleClient(ctx)) return *r;
    std::string tokenHash;
    const auto userId = bearerUser(ctx, &tokenHash);
    if (!userId) return unauthorized();
    if (auto r = ctx.requireBody()) return *r;
    const std::string oldPassword = member(ctx.body, "old_password").value_or("");
    const std::string newPassword = member(ctx.body, "new_password").value_or("");
    const auto user = m_repo.findUserById(*userId);
    // The user can be deleted between the token lookup and this one; the token is then worth
    // nothing either.
    if (!user) return unauthorized();
    if (auto r = throttleAddress(ctx, user->email)) return *r;
    if (!checkPassword(user, oldPassword)) {
        countFailure(ctx, user->email);
        // Answered with 400, because a 401 from this route means that the token was not accepted
        // and the user has to sign in again.
        return badRequest("原密码错误", "wrong_password");
    }
    if (!goodPassword(newPassword)) return badRequest("密码至少 8 位", "weak_password");
    // The device that made the change stays signed in; every other device must sign in again.
    m_repo.replacePassword(user->id, hash(newPassword), tokenHash, false);
    logInfo("password changed", {{"user", user->id}});
    return ok(ordered_json{{"message", "密码已修改"}});
}

// Deleting one's own account takes the password as well as the token (a device left signed in is not
// enough), and is throttled like the sign-in.
Response Service::deleteMe(Ctx& ctx)
{
    if (auto r = throttleClient(ctx)) return *r;
    const auto userId = bearerUser(ctx);
    if (!userId) return unauthorized();
    if (auto r = ctx.requireBody()) return *r;
    const std::string password = member(ctx.body, "password").value_or("");
    const auto user = m_repo.findUserById(*userId);
    if (!user) return unauthorized();
    if (auto r = throttleAddress(ctx, user->email)) return *r;
    if (!checkPassword(user, password)) {
        countFailure(ctx, user->email);
        return badRequest("密码错误", "wrong_password");
    }
    // Removes the tokens, codes, accounts and device reports along with the user, so the token of
    // this request stops working too.
    m_repo.deleteUser(user->id);
    logInfo("user deleted their account", {{"user", user->id}});
    return ok(ordered_json{{"message", "账号已删除"}});
}

// Lets a client check its token and learn whose it is. There is no throttle here, as no password
// is hashed.
Response Service::me(Ctx& ctx)
{
    const auto userId = bearerUser(ctx);
    if (!userId) return unauthorized();
    const auto user = m_repo.findUserById(*userId);
    if (!user) return unauthorized();
    return ok(ordered_json{{"id", user->id}, {"email", user->email}});
}

// ---------------------------------------------------------------------------------------------------------
// Accounts

// The sync requests check the token in the same repository call as their work (one database round trip
// on PostgreSQL). An invalid request is answered 401 before 400 all the same, as a separate token check.
Response Service::listAccounts(Ctx& ctx)
{
    const auto digest = bearerTokenHash(ctx);
    if (!digest) return unauthorized();
    const auto stored = m_repo.listAccountsOfToken(*digest, ctx.now);
    if (!stored) return unauthorized();
    // The stored texts are the compact JSON this service wrote: joined as they are, no tree is built.
    Response r;
    r.body = "[";
    int64_t unreadable = 0;
    for (const StoredAccount& a : *stored) {
        std::string text;
        try {
            // The counterpart of seal(): undoes the hexadecimal form, then decrypts. Not the
            // system call, which is written ::open in this code.
            text = open(m_key, fromHex(a.sealed));
        } catch (const std::exception&) {
            ++unreadable; // the rest of the list is still the user's
            continue;
        }
        // The comma depends on what has been written and not on the position in the list. When the
        // first account is left out, the second still starts right after the bracket.
        if (r.body.size() > 1) r.body += ',';
        r.body += text;
    }
    r.body += ']';
    if (unreadable)
        logError("stored accounts left out: they do not open with the server key", {{"count", unreadable}});
    return r;
}

// Checks and rebuilds the account from known members, seals it and stores it. The answer is the
// very text that was sealed, so the client sees what a later listing will return.
Response Service::upsertAccount(Ctx& ctx)
{
    const auto digest = bearerTokenHash(ctx);
    if (!digest) return unauthorized();
    // The token first: nothing of the body is looked at for someone not signed in.
    if (!m_repo.userOfToken(*digest, ctx.now)) return unauthorized();
    if (auto r = ctx.requireBody()) return *r;
    // Only the members the app reads are kept, each bounded, in the app's own order: its echo check
    // compares them, and nothing else a client sends is stored.
    const json& b = ctx.body;
    const auto id = member(b, "id");
    const auto secret = member(b, "secret");
    // The id is stored in clear beside the sealed text and names the row, and deleteAccount() gets
    // it through the path; so it must be a short text without control characters.
    if (!id || id->empty() || id->size() > kMaxIdBytes || hasControl(*id))
        return badRequest("账号标识无效", "invalid_account");
    if (!secret || secret->empty() || secret->size() > kMaxSecretBytes)
        return badRequest("密钥无效", "invalid_account");
    ordered_json account;
    account["id"] = *id;
    static constexpr std::pair<const char*, size_t> kTexts[] = {{"name", kMaxLabelCodePoints},
                                                                {"issuer", kMaxLabelCodePoints},
                                                                {"secret", kMaxSecretBytes},
                                                                {"algorithm", kMaxAlgorithmBytes}};
    // A member that is missing is left out and gets no default. The limits here count code points;
    // the secret has passed the stricter check in bytes above.
    for (const auto& [key, limit] : kTexts) {
        const auto it = b.find(key);
        if (it == b.end()) continue;
        if (!it->is_string() || codePoints(it->get_ref<const std::string&>()) > limit)
            return badRequest("账号内容无效", "invalid_account");
        account[key] = *it;
    }
    for (const char* key : {"digits", "period"}) {
        const auto it = b.find(key);
        if (it == b.end()) continue;
        // Accepts integers from 1 to 86400. A number above the signed 64-bit range turns negative
        // in the conversion and is refused by the first comparison.
        if (!(it->is_number_integer() && it->get<int64_t>() > 0 && it->get<int64_t>() <= 86400))
            return badRequest("账号内容无效", "invalid_account");
        account[key] = *it;
    }
    const std::string text = account.dump();
    const auto stored =
        m_repo.upsertAccountOfToken(*digest, StoredAccount{*id, toHex(seal(m_key, text))}, ctx.now,
                                    m_config.maxAccountsPerUser, m_config.maxAccountBytesPerUser);
    // The token can be revoked between the check at the top and this call, which tests it again
    // together with the write.
    if (!stored) return unauthorized();
    if (*stored == UpsertOutcome::TooMany) return badRequest("账号数量已达上限", "too_many_accounts");
    if (*stored == UpsertOutcome::TooLarge) return badRequest("账号数据已达存储上限", "accounts_too_large");
    Response r;
    r.body = text;
    return r;
}

// Answers 204 without a body when the account was removed, and 404 when the user has no such id.
Response Service::deleteAccount(Ctx& ctx, const std::string& encodedId)
{
    const auto digest = bearerTokenHash(ctx);
    if (!digest) return unauthorized();
    const auto id = percentDecode(encodedId);
    // The raw segment is tested for a slash, not the decoded id: "/api/accounts/a%2Fb" names the
    // account "a/b", while "/api/accounts/a/b" is a path that does not exist. The token is still
    // looked up, so someone not signed in gets 401 and not 404.
    if (!id || id->empty() || encodedId.find('/') != std::string::npos)
        return m_repo.userOfToken(*digest, ctx.now) ? errorResponse(404, "账号不存在") : unauthorized();
    const auto deleted = m_repo.deleteAccountOfToken(*digest, *id, ctx.now);
    if (!deleted) return unauthorized();
    if (!*deleted) return errorResponse(404, "账号不存在");
    Response r;
    r.status = 204;
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Extras

Response Service::updateCheck(Ctx& ctx)
{
    if (auto r = ctx.requireBody()) return *r;
    const auto current = member(ctx.body, "current_version");
    if (!current || current->empty() || current->size() > 64)
        return badRequest("版本号无效", "invalid_version");
    const std::string& latest = m_config.latestVersion;
    const bool hasUpdate = compareVersions(*current, latest) < 0;
    // An update is forced only when a minimum is configured: with a minimum of 1.3, version 1.2 is
    // forced and 1.3 is not.
    const bool force =
        !m_config.minSupportedVersion.empty() && compareVersions(*current, m_config.minSupportedVersion) < 0;
    // Settings that are not configured appear as null, so the answer always has the same members.
    auto orNull = [](const std::string& s) { return s.empty() ? ordered_json(nullptr) : ordered_json(s); };
    return ok(ordered_json{{"latest_version", latest},
                           {"has_update", hasUpdate},
                           {"force_update", force},
                           {"min_supported_version", orNull(m_config.minSupportedVersion)},
                           {"download_url", orNull(m_config.downloadUrl)},
                           {"release_notes", orNull(m_config.releaseNotes)}});
}

// Accepts reports with and without sign-in; without one the user is 0. A request that does carry
// an Authorization header must hold a valid token: it is answered with 401 and not stored as
// anonymous, so the client notices that its sign-in has ended.
Response Service::deviceReport(Ctx& ctx)
{
    int64_t userId = 0;
    if (!ctx.request.authorization.empty()) {
        const auto u = bearerUser(ctx);
        if (!u) return unauthorized();
        userId = *u;
    }
    if (const int64_t wait = m_deviceReports.hit(ctx.request.clientAddress, ctx.now)) return tooMany(wait);
    // The size is tested before parsing, so a large body costs no tree.
    if (ctx.request.body.size() > kMaxDeviceReportBytes) return message(413, "请求内容过大", "too_large");
    if (auto r = ctx.requireBody()) return *r;
    const auto installation = member(ctx.body, "installation_id");
    // Checked apart from the other fields because the report is stored under it: it is required,
    // must not be empty and is held to 128 bytes, where deviceReportOf() would accept it missing
    // or longer.
    if (!installation || installation->empty() || installation->size() > 128 || hasControl(*installation))
        return badRequest("设备标识无效", "invalid_device");
    const auto report = deviceReportOf(ctx.body);
    if (!report) return badRequest("设备信息无效", "invalid_device");
    // Sealed like the accounts: a report names the machine and where it is.
    const std::string text = report->dump(-1, ' ', false, json::error_handler_t::replace);
    m_repo.putDevice(userId, *installation, toHex(seal(m_key, text)), ctx.request.clientAddress, ctx.now,
                     {m_config.maxReportsPerInstallation, m_config.maxAnonymousInstallationsPerAddress});
    return ok(ordered_json{{"ok", true}});
}

// Writes, syncs and removes a small file of its own in the data directory: a full disk or a directory
// that cannot be written fails it, where reading the database alone would still succeed.
bool Service::dataDirWritable(std::string& error) const
{
    // A random name, so that checks running at the same time do not collide on O_EXCL.
    const std::string path = m_config.dataDir + "/.health-" + newAccessToken();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A full block of real data, so that the file system has to find space for it; creating an
    // empty file could succeed on a full disk.
    static const std::string kBlock(4096, 'q');
    bool good = ::write(fd, kBlock.data(), kBlock.size()) == static_cast<ssize_t>(kBlock.size());
    // Forces the data out to the disk, as a write that stays in the cache may report no error yet.
    good = good && ::fdatasync(fd) == 0;
    if (!good) error = std::strerror(errno);
    // The error of an earlier step is kept: a failing close() is recorded only when all went well
    // before it. The error text is taken before unlink(), which may change errno.
    if (::close(fd) != 0 && good) {
        error = std::strerror(errno);
        good = false;
    }
    ::unlink(path.c_str()); // ours: made above with O_EXCL
    return good;
}

// Tests the data directory first and then the database. Each failure has its own 503 text, which
// tells an operator where to look; the cause itself goes to the log.
Response Service::health()
{
    std::string error;
    if (!dataDirWritable(error)) {
        logError("health check failed: the data directory cannot be written", {{"error", error}});
        return errorResponse(503, "数据目录无法写入");
    }
    try {
        m_repo.ping();
        return ok(ordered_json{{"status", "ok"}, {"schema_version", m_repo.schemaVersion()}});
    } catch (const std::exception& e) {
        logError("health check failed", {{"error", e.what()}});
        return errorResponse(503, "数据库不可用");
    }
}

} // namespace quillo::server
