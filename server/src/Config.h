#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillo::server {

struct Config
{
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8080;
    std::string dataDir = "./quillo-data";
    std::string database;      // empty: SQLite file in the data directory; "postgresql://…" for PostgreSQL
    std::string portFile;      // when set, the bound port is written there once listening
    bool reusePort = false;    // several processes listen on one port (SO_REUSEPORT)
    std::string metricsListen; // HOST:PORT of GET /metrics; empty: no metrics

    // E-mail: empty smtpUrl keeps the outbox in the data directory.
    std::string smtpUrl; // smtp://host:587 (STARTTLS required) or smtps://host:465
    std::string smtpUser;
    std::string smtpPassword;
    std::string smtpFrom = "quillo@localhost";
    bool smtpStartTls = true; // false only for a relay on this machine (checked at start)
    std::string smtpCaFile;   // extra CA certificate(s) for a relay with a private certificate
    int smtpTimeoutSeconds = 30;

    // Update-check answer.
    std::string latestVersion = "1.0.0";
    std::string minSupportedVersion; // empty: nothing is forced
    std::string downloadUrl;
    std::string releaseNotes;

    bool testDeployment = false;   // forgot-password answers carry the reset code
    bool testPasswordCost = false; // Argon2id at libsodium's minimum (tests and load runs only)
    std::string serverKeyFile;     // empty: DATA_DIR/server.key
    std::string serverKeyHex;      // QUILLO_SERVER_KEY: 64 hex digits, wins over the file
    bool trustForwardedFor =
        false; // behind a reverse proxy: the client address is the last X-Forwarded-For hop

    int workers = 8;     // threads that run requests (database, e-mail)
    int hashWorkers = 2; // threads for the requests that hash a password (Argon2id: memory bound)
    int hashQueue = 64;  // such requests waiting or running; beyond, 503 with Retry-After
    // Open connections in all (within the descriptor limit) and per client address (not counted behind
    // a reverse proxy).
    int maxConnections = 10000;
    int maxConnectionsPerAddress = 256;
    int dbConnections = 8;
    int dbTimeoutSeconds = 5; // PostgreSQL: connecting and each statement
    std::size_t maxBodyBytes = 64 * 1024;
    int readTimeoutSeconds = 30;
    int idleTimeoutSeconds = 75;
    int shutdownGraceSeconds = 15;

    int ipRequestsPerMinute = 120;    // authentication requests per client address
    int addressFailuresPer15Min = 10; // failed password or code tries per e-mail address and client
    int clientFailuresPer15Min = 50;  // failed tries per client address, whatever the e-mail address
    int codeResendSeconds = 60;
    int codeTtlSeconds = 600;
    int codeMaxAttempts = 5;
    int resetFailuresPerDay = 20; // wrong reset codes per account and day, over all its codes
    int maxAccountsPerUser = 5000;
    int deviceReportsPerHour = 120;               // device reports per client address
    int maxReportsPerInstallation = 4;            // kept per installation id (one per user), latest win
    int maxAnonymousInstallationsPerAddress = 16; // reports without sign-in kept per client address
    int maxAccountBytesPerUser = 8 * 1024 * 1024; // stored (sealed) size of one user's accounts
    int tokenIdleDays = 90;                       // a sign-in token unused this long is no longer accepted
    std::string logLevel = "info";
};

// Reads defaults < configuration file (--config or QUILLO_CONFIG) < environment (QUILLO_*) < command
// line. Returns an error text for a bad value; `help` is set for --help.
struct ParseResult
{
    Config config;
    bool help = false;
    std::string error;
};
ParseResult parseConfig(int argc, char** argv, const std::map<std::string, std::string>& environment);
std::map<std::string, std::string> currentEnvironment();
std::string helpText();

} // namespace quillo::server
