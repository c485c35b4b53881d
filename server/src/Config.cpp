#include "Config.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <unistd.h>

extern char** environ;

namespace quillo::server {

namespace {

using Setter = std::function<bool(Config&, const std::string&)>;

bool toInt(const std::string& text, int& out, int min, int max)
{
    int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

bool toBool(const std::string& text, bool& out)
{
    if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
    return false;
}

bool setListen(Config& c, const std::string& v)
{
    // HOST:PORT, with [v6]:PORT accepted
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = v.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = 0;
    if (host.empty() || !toInt(v.substr(colon + 1), port, 0, 65535)) return false;
    c.listenHost = host;
    c.listenPort = static_cast<uint16_t>(port);
    return true;
}

Setter text(std::string Config::*field)
{
    return [field](Config& c, const std::string& v) { return (c.*field = v), true; };
}
Setter integer(int Config::*field, int min, int max)
{
    return [=](Config& c, const std::string& v) { return toInt(v, c.*field, min, max); };
}
Setter flag(bool Config::*field)
{
    return [field](Config& c, const std::string& v) { return toBool(v, c.*field); };
}

// A flag spelled with two words that say more than true/false.
Setter either(bool Config::*field, const char* yes, const char* no)
{
    return [=](Config& c, const std::string& v) {
        if (v != yes && v != no) return false;
        c.*field = v == yes;
        return true;
    };
}

// Key names shared by the file (key = value), the environment (QUILLO_ + upper case) and the command
// line (--key-with-dashes VALUE).
const std::vector<std::pair<std::string, Setter>>& keys()
{
    static const std::vector<std::pair<std::string, Setter>> table = {
        {"listen", setListen},
        {"data_dir", text(&Config::dataDir)},
        {"database", text(&Config::database)},
        {"port_file", text(&Config::portFile)},
        {"reuse_port", flag(&Config::reusePort)},
        {"metrics_listen",
         [](Config& c, const std::string& v) {
             if (v.empty()) return c.metricsListen.clear(), true;
             Config probe;
             if (!setListen(probe, v)) return false;
             c.metricsListen = v;
             return true;
         }},
        {"smtp_url", text(&Config::smtpUrl)},
        {"smtp_user", text(&Config::smtpUser)},
        {"smtp_password", text(&Config::smtpPassword)},
        {"smtp_from", text(&Config::smtpFrom)},
        {"smtp_tls", either(&Config::smtpStartTls, "starttls", "off")},
        {"smtp_ca_file", text(&Config::smtpCaFile)},
        {"smtp_timeout_seconds", integer(&Config::smtpTimeoutSeconds, 1, 600)},
        {"latest_version", text(&Config::latestVersion)},
        {"min_supported_version", text(&Config::minSupportedVersion)},
        {"download_url", text(&Config::downloadUrl)},
        {"release_notes", text(&Config::releaseNotes)},
        {"test_deployment", flag(&Config::testDeployment)},
        {"password_hash_cost", either(&Config::testPasswordCost, "test", "production")},
        {"server_key_file", text(&Config::serverKeyFile)},
        {"server_key", text(&Config::serverKeyHex)},
        {"trust_forwarded_for", flag(&Config::trustForwardedFor)},
        {"workers", integer(&Config::workers, 1, 256)},
        {"hash_workers", integer(&Config::hashWorkers, 1, 64)},
        {"hash_queue", integer(&Config::hashQueue, 1, 100'000)},
        {"max_connections", integer(&Config::maxConnections, 1, 10'000'000)},
        {"max_connections_per_address", integer(&Config::maxConnectionsPerAddress, 1, 10'000'000)},
        {"db_connections", integer(&Config::dbConnections, 1, 256)},
        {"db_timeout_seconds", integer(&Config::dbTimeoutSeconds, 1, 600)},
        {"max_body_bytes",
         [](Config& c, const std::string& v) {
             int n = 0;
             if (!toInt(v, n, 1024, 16 * 1024 * 1024)) return false;
             c.maxBodyBytes = static_cast<std::size_t>(n);
             return true;
         }},
        {"read_timeout_seconds", integer(&Config::readTimeoutSeconds, 1, 3600)},
        {"idle_timeout_seconds", integer(&Config::idleTimeoutSeconds, 1, 3600)},
        {"shutdown_grace_seconds", integer(&Config::shutdownGraceSeconds, 0, 3600)},
        {"ip_requests_per_minute", integer(&Config::ipRequestsPerMinute, 1, 100'000'000)},
        {"address_failures_per_15min", integer(&Config::addressFailuresPer15Min, 1, 1'000'000)},
        {"client_failures_per_15min", integer(&Config::clientFailuresPer15Min, 1, 1'000'000)},
        {"code_resend_seconds", integer(&Config::codeResendSeconds, 0, 86400)},
        {"code_ttl_seconds", integer(&Config::codeTtlSeconds, 30, 86400)},
        {"code_max_attempts", integer(&Config::codeMaxAttempts, 1, 100)},
        {"reset_failures_per_day", integer(&Config::resetFailuresPerDay, 1, 10'000)},
        {"max_accounts_per_user", integer(&Config::maxAccountsPerUser, 1, 1'000'000)},
        {"device_reports_per_hour", integer(&Config::deviceReportsPerHour, 1, 1'000'000)},
        {"max_reports_per_installation", integer(&Config::maxReportsPerInstallation, 1, 1000)},
        {"max_anonymous_installations_per_address",
         integer(&Config::maxAnonymousInstallationsPerAddress, 1, 100'000)},
        {"max_account_bytes_per_user", integer(&Config::maxAccountBytesPerUser, 16 * 1024, 1 << 30)},
        {"token_idle_days", integer(&Config::tokenIdleDays, 1, 3650)},
        {"log_level", text(&Config::logLevel)},
    };
    return table;
}

const Setter* find(const std::string& key)
{
    for (const auto& [k, s] : keys())
        if (k == key) return &s;
    return nullptr;
}

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string envName(const std::string& key)
{
    std::string out = "QUILLO_";
    for (char ch : key)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

bool apply(Config& c, const std::string& key, const std::string& value, const std::string& where,
           std::string& error)
{
    const Setter* s = find(key);
    if (!s) {
        error = where + ": unknown setting \"" + key + "\"";
        return false;
    }
    if (!(*s)(c, value)) {
        error = where + ": bad value for \"" + key + "\"";
        return false;
    }
    return true;
}

} // namespace

std::map<std::string, std::string> currentEnvironment()
{
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
}

ParseResult parseConfig(int argc, char** argv, const std::map<std::string, std::string>& environment)
{
    ParseResult r;
    std::vector<std::pair<std::string, std::string>> cli;
    std::string configFile;
    if (auto it = environment.find("QUILLO_CONFIG"); it != environment.end()) configFile = it->second;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            r.help = true;
            return r;
        }
        if (arg.rfind("--", 0) != 0) {
            r.error = "unexpected argument \"" + arg + "\"";
            return r;
        }
        std::string key = arg.substr(2), value;
        if (const auto eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            r.error = "missing value for " + arg;
            return r;
        }
        for (char& ch : key)
            if (ch == '-') ch = '_';
        if (key == "config")
            configFile = value;
        else
            cli.emplace_back(key, value);
    }
    if (!configFile.empty()) {
        std::ifstream in(configFile);
        if (!in) {
            r.error = "cannot read configuration file " + configFile;
            return r;
        }
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            const auto eq = line.find('=');
            if (eq == std::string::npos) {
                r.error = configFile + ":" + std::to_string(number) + ": expected key = value";
                return r;
            }
            if (!apply(r.config, trim(line.substr(0, eq)), trim(line.substr(eq + 1)),
                       configFile + ":" + std::to_string(number), r.error))
                return r;
        }
    }
    for (const auto& [key, setter] : keys()) {
        if (auto it = environment.find(envName(key)); it != environment.end())
            if (!apply(r.config, key, it->second, envName(key), r.error)) return r;
    }
    for (const auto& [key, value] : cli)
        if (!apply(r.config, key, value, "--" + key, r.error)) return r;
    return r;
}

std::string helpText()
{
    return R"(quillo-server: the Quillo account service (sign-in and account sync).

Usage: quillo-server [--listen HOST:PORT] [--data-dir DIR] [--database postgresql://...] [options]

  --listen HOST:PORT      address to serve HTTP on (default 127.0.0.1:8080; port 0 picks a free port)
  --data-dir DIR          SQLite database, server key and e-mail outbox (default ./quillo-data)
  --database URL          postgresql://user:password@host:port/db to share one database between several
                          server processes; without it the SQLite file DIR/quillo.sqlite3 is used
  --config FILE           configuration file of "key = value" lines (also QUILLO_CONFIG)
  --port-file FILE        write the bound port to FILE once listening
  --help                  this text
Operator commands (same --data-dir/--database/--config settings as the service):
  quillo-server admin list-users | counts | delete-user EMAIL | revoke-tokens EMAIL
  quillo-server backup --to FILE      SQLite: an online copy of the database (PostgreSQL: use pg_dump)
  quillo-server restore --from FILE   SQLite: put a backup in place (the service must be stopped); refused
                                      unless the backup was sealed with this server key

Every setting may also be given in the configuration file (key = value), in the environment
(QUILLO_ + upper-case key, e.g. QUILLO_SMTP_URL) or on the command line (--smtp-url VALUE); the command
line wins over the environment, which wins over the file.

  smtp_url, smtp_user, smtp_password, smtp_from
                          send e-mail through SMTP (smtp://host:587 requires STARTTLS); without smtp_url
                          every message is written to DIR/outbox/ (one file per message, owner-only)
  smtp_tls                starttls (default: the relay must offer it, the certificate is checked) or off
                          (plain SMTP, accepted only for a relay on this machine: 127.0.0.1, ::1, localhost)
  smtp_ca_file, smtp_timeout_seconds
                          CA certificate for a relay with a private certificate; time-out of one send
  latest_version, min_supported_version, download_url, release_notes
                          answer of the update check
  test_deployment         true: forgot-password answers carry the reset code (never in production)
  password_hash_cost      production (Argon2id, 3 passes, 64 MiB; default) or test (minimum cost)
  server_key_file         key that seals stored TOTP secrets (default DIR/server.key, made on first
                          start, mode 0600); QUILLO_SERVER_KEY (64 hex digits) takes its place
  trust_forwarded_for     true behind a reverse proxy: throttle by the last X-Forwarded-For address
  workers, hash_workers, db_connections
                          request threads, concurrent password hashes, database connections
  hash_queue              sign-in requests waiting for a hash beyond which 503 is answered (64)
  max_connections, max_connections_per_address
                          open connections in all (10000, within the descriptor limit) and per client
                          address (256)
  reset_failures_per_day  wrong reset codes per account and day, over all its codes (20)
  db_timeout_seconds      PostgreSQL: the longest wait for connecting and for each statement (5)
  max_body_bytes, read_timeout_seconds, idle_timeout_seconds, shutdown_grace_seconds
  ip_requests_per_minute, address_failures_per_15min, code_resend_seconds, code_ttl_seconds,
  code_max_attempts, max_accounts_per_user
  client_failures_per_15min
                          failed password or code tries per client address (50); address_failures_per_15min
                          counts them per e-mail address and client address (10)
  max_account_bytes_per_user
                          stored size of one user's accounts (default 8 MiB)
  device_reports_per_hour, max_reports_per_installation, max_anonymous_installations_per_address
                          device reports per client address and hour (120); reports kept per installation
                          (4) and reports without sign-in kept per client address (16), the latest win
  token_idle_days         a sign-in token unused for this many days must sign in again (90)
  metrics_listen          HOST:PORT to serve GET /metrics (Prometheus text) on; off unless set
  reuse_port              true: several processes may listen on one port (SO_REUSEPORT)
  log_level               debug, info, warn or error

TLS: run behind a reverse proxy that terminates HTTPS (nginx, Caddy, ...) and forwards to --listen.
Logs are JSON lines on stderr. SIGTERM or SIGINT finish the requests in flight, then stop.
)";
}

} // namespace quillo::server
