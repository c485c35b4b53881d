#include "Config.h"
#include "Crypto.h"
#include "EmailSender.h"
#include "HttpServer.h"
#include "Log.h"
#include "Repository.h"
#include "ServerKey.h"
#include "Service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillo::server;

namespace {

void raiseDescriptorLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void writePortFile(const std::string& path, uint16_t port)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    ParseResult parsed = parseConfig(argc, argv, currentEnvironment());
    if (parsed.help) {
        std::cout << helpText();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "quillo-server: " << parsed.error << "\n(see quillo-server --help)\n";
        return 2;
    }
    const Config& config = parsed.config;
    LogLevel level = LogLevel::Info;
    if (!parseLogLevel(config.logLevel, level)) {
        std::cerr << "quillo-server: log_level must be debug, info, warn or error\n";
        return 2;
    }
    setLogLevel(level);
    // Everything this program creates (database, key, outbox) is for its own user only.
    ::umask(077);

    try {
        initCrypto();
        raiseDescriptorLimit();
        if (::mkdir(config.dataDir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the data directory " + config.dataDir + ": " +
                                     std::strerror(errno));

        std::unique_ptr<Repository> repository;
        if (config.database.empty()) {
            const std::string path = config.dataDir + "/quillo.sqlite3";
            repository = openSqliteRepository(path, config.dbConnections);
            logInfo("database ready",
                    {{"engine", "sqlite"}, {"path", path}, {"schema_version", repository->schemaVersion()}});
        } else if (config.database.rfind("postgresql://", 0) == 0 ||
                   config.database.rfind("postgres://", 0) == 0) {
            repository =
                openPostgresRepository(config.database, config.dbConnections, config.dbTimeoutSeconds);
            logInfo("database ready",
                    {{"engine", "postgresql"}, {"schema_version", repository->schemaVersion()}});
        } else {
            throw std::runtime_error("--database must be a postgresql:// address");
        }

        const std::string key = serverKeyForDatabase(
            config.serverKeyHex,
            config.serverKeyFile.empty() ? config.dataDir + "/server.key" : config.serverKeyFile,
            *repository);

        std::unique_ptr<EmailSender> email;
        if (config.smtpUrl.empty()) {
            email = makeOutboxSender(config.dataDir + "/outbox");
            logInfo("e-mail goes to the outbox", {{"dir", config.dataDir + "/outbox"}});
        } else {
            email = makeSmtpSender({config.smtpUrl, config.smtpUser, config.smtpPassword, config.smtpFrom,
                                    config.smtpStartTls, config.smtpCaFile, config.smtpTimeoutSeconds});
            logInfo("e-mail goes through SMTP",
                    {{"host", smtpHostOf(config.smtpUrl)}, {"starttls", config.smtpStartTls}});
        }
        if (config.testDeployment) logWarn("test deployment: forgot-password answers carry the reset code");
        if (config.testPasswordCost) logWarn("password hashing at test cost: not for real users");

        Service service(config, *repository, *email, key);
        HttpServer server(config, service);
        const uint16_t port = server.listen();
        if (!config.portFile.empty()) writePortFile(config.portFile, port);
        logInfo("listening", {{"host", config.listenHost}, {"port", port}});
        server.run();
        logInfo("stopped");
    } catch (const std::exception& e) {
        logError("cannot run", {{"error", e.what()}});
        return 1;
    }
    return 0;
}
