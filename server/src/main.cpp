/*
 * Starts the server or runs one of the operator's commands. main() splits the command line into
 * the command, its own words and the settings, has parseConfig read the settings, sets the log
 * level and umask, then calls one function whose return value becomes the exit code; an exception
 * from it is logged and gives exit code 1. serve() goes from directory to lock, database, key,
 * record upgrade, mail sender, service and HTTP server, with later steps using what earlier ones
 * made. Serving and restoring exclude one another through a lock file in the data directory.
 */
#include "Config.h"
#include "Crypto.h"
#include "EmailSender.h"
#include "HttpServer.h"
#include "Log.h"
#include "Metrics.h"
#include "Repository.h"
#include "ServerKey.h"
#include "Service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillo::server;

namespace {

// Lifts the soft limit on open files to the hard limit, which needs no privilege; open connections
// take a descriptor each. If either call fails, the process goes on with the limit it has.
void raiseDescriptorLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Writes a temporary file beside the target and renames it over the target, so a reader that polls
// for the path finds either the old state or the complete port, not half a number.
void writePortFile(const std::string& path, uint16_t port)
{
    const std::string tmp = path + ".tmp";
    {
        // The inner block closes the stream before the rename; the flush brings a write error,
        // such as a full disk, into the stream state while it can still be checked.
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

bool isPostgres(const Config& config) { return !config.database.empty(); }

std::string sqlitePath(const Config& config) { return config.dataDir + "/quillo.sqlite3"; }

std::string keyPath(const Config& config)
{
    // A configured key file wins over DATA_DIR/server.key.
    return config.serverKeyFile.empty() ? config.dataDir + "/server.key" : config.serverKeyFile;
}

// `existing`: the operator's commands work on a database that is there, never a new empty one.
std::unique_ptr<Repository> openRepository(const Config& config, bool existing = false)
{
    if (config.database.empty()) {
        struct stat st
        {
        };
        // Opening would otherwise start a new database, and a mistyped data directory would look
        // like a service without users.
        if (existing && ::stat(sqlitePath(config).c_str(), &st) != 0)
            throw std::runtime_error("no database at " + sqlitePath(config));
        auto repository = openSqliteRepository(sqlitePath(config), config.dbConnections);
        logInfo("database ready", {{"engine", "sqlite"},
                                   {"path", sqlitePath(config)},
                                   {"schema_version", repository->schemaVersion()}});
        return repository;
    }
    // rfind(prefix, 0) == 0 is a starts-with test. The address can hold a password, so neither the
    // log line nor the error below repeats it.
    if (config.database.rfind("postgresql://", 0) == 0 || config.database.rfind("postgres://", 0) == 0) {
        auto repository =
            openPostgresRepository(config.database, config.dbConnections, config.dbTimeoutSeconds);
        logInfo("database ready",
                {{"engine", "postgresql"}, {"schema_version", repository->schemaVersion()}});
        return repository;
    }
    throw std::runtime_error("--database must be a postgresql:// address");
}

// Every process serving from the data directory holds a shared lock on DATA_DIR/quillo.lock; a restore
// needs it alone.
int lockDataDir(const Config& config, bool exclusive)
{
    const std::string path = config.dataDir + "/quillo.lock";
    // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_CLOEXEC keeps a program
    // started from this process from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // LOCK_NB makes a conflict fail at once instead of waiting. Shared locks go together, so
    // several servers can run on one directory, but one exclusive lock shuts out the others.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        ::close(fd);
        throw std::runtime_error(exclusive ? "the service is running on " + config.dataDir + ": stop it first"
                                           : "a restore is running on " + config.dataDir);
    }
    return fd; // held until the process ends
}

void makeDataDir(const Config& config)
{
    // A directory that is already there is fine and keeps its mode. mkdir makes just the last part
    // of the path, so the parent must exist.
    if (::mkdir(config.dataDir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the data directory " + config.dataDir + ": " +
                                 std::strerror(errno));
}

// Returns 2 for wrong usage, 1 for an unknown user and 0 when done. Usage is checked before the
// database is opened. It takes no lock on the data directory, so a running server does not block
// it.
int admin(const Config& config, const std::vector<std::string>& words)
{
    const std::string action = words.empty() ? std::string() : words[0];
    const bool needsEmail = action == "delete-user" || action == "revoke-tokens";
    // The count includes the action itself: "delete-user EMAIL" is two words, "counts" is one.
    if (!(action == "list-users" || action == "counts" || needsEmail) ||
        words.size() != (needsEmail ? 2u : 1u)) {
        std::cerr
            << "usage: quillo-server admin list-users | counts | delete-user EMAIL | revoke-tokens EMAIL\n";
        return 2;
    }
    auto repository = openRepository(config, true);
    if (action == "list-users") {
        // Tab-separated output for scripts: the header names must stay in the order of the fields
        // printed below.
        std::cout << "id\temail\tverified\tcreated_at\taccounts\ttokens\n";
        for (const UserSummary& u : repository->listUsers())
            std::cout << u.id << '\t' << u.email << '\t' << (u.verified ? "yes" : "no") << '\t' << u.createdAt
                      << '\t' << u.accounts << '\t' << u.tokens << '\n';
        return 0;
    }
    if (action == "counts") {
        const Counts c = repository->counts();
        std::cout << "users\t" << c.users << "\nverified_users\t" << c.verifiedUsers << "\ntokens\t"
                  << c.tokens << "\naccounts\t" << c.accounts << "\ndevice_reports\t" << c.devices << '\n';
        return 0;
    }
    const auto user = repository->findUser(normalEmailAddress(words[1]));
    if (!user) {
        std::cerr << "quillo-server: no user with the address " << words[1] << "\n";
        return 1;
    }
    if (action == "delete-user") {
        repository->deleteUser(user->id);
        logInfo("user deleted by the operator", {{"user", user->id}});
        std::cout << "deleted user " << user->id << " and their accounts, tokens and device reports\n";
    } else {
        const int64_t n = repository->revokeTokens(user->id);
        logInfo("tokens revoked by the operator", {{"user", user->id}, {"count", n}});
        std::cout << "revoked " << n << " token(s) of user " << user->id << "\n";
    }
    return 0;
}

int backup(const Config& config, const std::string& to)
{
    // The copy made here works on the SQLite file, so a PostgreSQL setup is turned away with exit
    // code 2.
    if (isPostgres(config)) {
        std::cerr
            << "quillo-server: on PostgreSQL back up with pg_dump (see the README); keep server.key apart\n";
        return 2;
    }
    backupSqlite(sqlitePath(config), to);
    std::cout << "backup written to " << to << " (restore it with the same server key)\n";
    return 0;
}

int restore(const Config& config, const std::string& from)
{
    if (isPostgres(config)) {
        std::cerr << "quillo-server: on PostgreSQL restore with pg_restore or psql (see the README)\n";
        return 2;
    }
    // The directory may be missing when restoring onto a new machine, and the lock file needs it.
    makeDataDir(config);
    // The returned descriptor is dropped on purpose: it stays open, and the lock held, until the
    // process ends. The lock comes before the checks so that no server can start in between.
    lockDataDir(config, true);
    const auto key = loadServerKey(config.serverKeyHex, keyPath(config));
    if (!key) throw std::runtime_error("no server key at " + keyPath(config) + " (nor QUILLO_SERVER_KEY)");
    // Compares the key fingerprint stored in the backup with that of the key at hand before
    // anything is replaced, so a mismatch leaves the current database in place. A backup without a
    // fingerprint is refused too.
    const auto fingerprint = sqliteKeyFingerprint(from);
    if (!fingerprint || *fingerprint != serverKeyFingerprint(*key))
        throw std::runtime_error("the backup " + from +
                                 " was not made with this server key: its records would not open");
    const std::string aside = restoreSqlite(from, sqlitePath(config));
    std::cout << "restored " << from;
    if (!aside.empty()) std::cout << "; the database it replaced is kept as " << aside;
    std::cout << '\n';
    return 0;
}

int serve(const Config& config)
{
    initCrypto();
    raiseDescriptorLimit();
    makeDataDir(config);
    // Taken before the database is opened, so a restore cannot swap the file underneath; as in
    // restore(), the descriptor stays open for the life of the process.
    lockDataDir(config, false);
    auto repository = openRepository(config);
    const std::string key = serverKeyForDatabase(config.serverKeyHex, keyPath(config), *repository);
    // Runs before the service exists, so no request is handled while the stored records are being
    // upgraded.
    upgradeStoredRecords(*repository, key);

    std::unique_ptr<EmailSender> email;
    // Without an SMTP address, mail goes to DATA_DIR/outbox instead of a relay.
    if (config.smtpUrl.empty()) {
        email = makeOutboxSender(config.dataDir + "/outbox");
        logInfo("e-mail goes to the outbox", {{"dir", config.dataDir + "/outbox"}});
    } else {
        email = makeSmtpSender({config.smtpUrl, config.smtpUser, config.smtpPassword, config.smtpFrom,
                                config.smtpStartTls, config.smtpCaFile, config.smtpTimeoutSeconds});
        // Logs the host alone, leaving out the SMTP user and password.
        logInfo("e-mail goes through SMTP",
                {{"host", smtpHostOf(config.smtpUrl)}, {"starttls", config.smtpStartTls}});
    }
    if (config.testDeployment) logWarn("test deployment: forgot-password answers carry the reset code");
    if (config.testPasswordCost) logWarn("password hashing at test cost: not for real users");

    // The order of these declarations matters: locals are destroyed in reverse, so the server goes
    // first, then the service, then the metrics, mail sender and repository they were given.
    Metrics metrics;
    Service service(config, *repository, *email, key);
    service.setMetrics(&metrics);
    // The service gets the metrics in either case; the HTTP server gets them just when an address
    // to serve them on is configured.
    HttpServer server(config, service, config.metricsListen.empty() ? nullptr : &metrics);
    // The port file is written after listen() has returned, so whoever reads the port from it can
    // connect. If writing fails, the exception ends the start.
    const uint16_t port = server.listen();
    if (!config.portFile.empty()) writePortFile(config.portFile, port);
    logInfo("listening", {{"host", config.listenHost}, {"port", port}});
    if (!server.run()) {
        // Requests still on the workers at the end of the grace period: ended with the process (their
        // transactions are not committed, so nothing acknowledged is lost).
        logWarn("stopped at the end of the grace period");
        // _Exit runs no destructors, which would otherwise tear down objects that the workers
        // still use.
        std::_Exit(0);
    }
    // The detached thread takes the deadline by value because the locals of serve() are destroyed
    // while it sleeps. If closing down finishes earlier, main() returns and the process ends with
    // the thread still waiting.
    if (const auto deadline = server.stopDeadline()) {
        // Closing down (mail still queued, a worker finishing) is bound by the grace period as well.
        std::thread([at = *deadline] {
            std::this_thread::sleep_until(at);
            logWarn("stopped at the end of the grace period: queued work left undone");
            std::_Exit(0);
        }).detach();
    }
    return 0;
}

} // namespace

// Exit codes: 0 for success, 1 for a failure while running, 2 for a wrong command line or setting.
int main(int argc, char** argv)
{
    // The first word may name an operator command; the rest are the usual settings.
    std::string command = "serve";
    std::vector<std::string> words; // the command's own arguments
    std::string fileArgument;       // backup --to FILE, restore --from FILE
    // Starts with the program name because parseConfig receives it in the shape of argc and argv.
    std::vector<char*> rest{argv[0]};
    int i = 1;
    // A first word starting with "-" is a setting, so the command stays "serve".
    if (argc > 1 && argv[1][0] != '-') command = argv[i++];
    if (command != "serve" && command != "admin" && command != "backup" && command != "restore") {
        std::cerr << "quillo-server: unknown command \"" << command << "\"\n(see quillo-server --help)\n";
        return 2;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* fileFlag = command == "backup" ? "--to" : command == "restore" ? "--from" : nullptr;
        // A file flag that is the last word has no value and goes to parseConfig with the
        // settings.
        if (fileFlag && arg == fileFlag && i + 1 < argc) {
            fileArgument = argv[++i];
        } else if (command == "admin" && arg.rfind("--", 0) != 0) {
            words.push_back(arg);
        } else {
            // For "admin --x 5 delete-user E", "--x" and "5" go to rest, while "delete-user" and
            // "E" go to words. "--x=5" carries its own value, so the word after it is not taken
            // along.
            rest.push_back(argv[i]);
            // A setting's value is the next word: keep it with its flag.
            if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos && i + 1 < argc &&
                arg != "--help")
                rest.push_back(argv[++i]);
        }
    }
    ParseResult parsed = parseConfig(static_cast<int>(rest.size()), rest.data(), currentEnvironment());
    // Help is looked at before the error, so asking for it works even next to a bad setting.
    if (parsed.help) {
        std::cout << helpText();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "quillo-server: " << parsed.error << "\n(see quillo-server --help)\n";
        return 2;
    }
    if ((command == "backup" || command == "restore") && fileArgument.empty()) {
        std::cerr << "quillo-server: " << command << " needs " << (command == "backup" ? "--to" : "--from")
                  << " FILE\n";
        return 2;
    }
    const Config& config = parsed.config;
    LogLevel level = LogLevel::Info;
    if (!parseLogLevel(config.logLevel, level)) {
        std::cerr << "quillo-server: log_level must be debug, info, warn or error\n";
        return 2;
    }
    // The operator commands print their answer; their log says only what went wrong.
    setLogLevel(command == "serve" ? level : std::max(level, LogLevel::Warn));
    // Everything this program creates (database, key, outbox, backups) is for its own user only.
    ::umask(077);

    try {
        if (command == "admin") return admin(config, words);
        if (command == "backup") return backup(config, fileArgument);
        if (command == "restore") return restore(config, fileArgument);
        const int code = serve(config);
        if (code == 0) logInfo("stopped");
        return code;
    } catch (const std::exception& e) {
        logError("cannot run", {{"error", e.what()}});
        return 1;
    }
}
