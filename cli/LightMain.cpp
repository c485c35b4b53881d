// quillo-cli: runs the vault commands (list, code, add) itself, with nothing loaded beyond QtCore, OpenSSL
// and the JSON reader; every other command line (import, export, scan, --copy, the general help, any
// mistake) goes unchanged to quillo-cli-full, which links the picture, QR and clipboard code.
//
// A code is asked for in scripts and shell loops, so this program starts with as little as it can: no
// QCoreApplication and no event loop. What the application object would give is taken directly: the
// arguments from argv, the program's folder from /proc/self/exe, the locale from the environment. The
// store, paths and locks work without one. Most of what is left of a run is the dynamic loader and the
// kernel mapping and relocating QtCore (with ICU), libstdc++ and libcrypto.
#include "cli/CommandLine.h"

#include <QCoroTask>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <openssl/crypto.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillo;
using namespace quillo::cli;

namespace {

// This program's folder, as bytes (the path may be in any encoding); empty when it cannot be read.
std::string programFolder()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return {};
        if (size_t(length) < path.size()) {
            path.resize(size_t(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Beside this program in the build tree; in the installed layout, in the private library folder.
std::string fullProgram()
{
    const std::string here = programFolder();
    const std::string sibling = here + "/quillo-cli-full";
    struct stat info = {};
    if (::stat(sibling.c_str(), &info) == 0) return sibling;
    return here + "/" QUILLO_CLI_FULL_FROM_BINDIR;
}

int handOver(char** argv)
{
    const std::string program = fullProgram();
    ::execv(program.c_str(), argv);
    const int error = errno;
    CliContext::printError(
        QStringLiteral("无法启动 %1：%2")
            .arg(QString::fromLocal8Bit(program.c_str()), QString::fromLocal8Bit(std::strerror(error))));
    return kFailure;
}

QCoro::Task<> keepStatus(QCoro::Task<int> task, int* status) { *status = co_await task; }

// list, code and add read and write the store synchronously, so their task has ended when the call
// returns. This program has no event loop to wait in: a command that waits would be a mistake here (it
// belongs to quillo-cli-full), reported rather than left hanging.
int runToEnd(const CommandLine& line, char** argv)
{
    CliContext context(line.store);
    // A sealed store needs the keyring or a password: quillo-cli-full opens it, so that this program never
    // loads the keyring's libraries and a plain store costs one short read more.
    if (context.storeLooksSealed()) return handOver(argv);
    QCoro::Task<int> task = runCommand(*line.command, context, line.rest);
    if (!task.isReady()) {
        CliContext::printError(QStringLiteral("内部错误：命令 %1 未能立即完成。").arg(line.command->name));
        return kFailure;
    }
    int status = kFailure;
    keepStatus(std::move(task), &status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // What QCoreApplication's setlocale(LC_ALL, "") gave this program: the C library's messages (strerror)
    // in the user's language and character set. Nothing here reads the other categories (Qt formats
    // numbers and dates itself and reads the locale from the environment), and loading each costs a file.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    setApplicationNames();
    // OpenSSL serves this program through fetched algorithms only (HMAC, the random generator), so the
    // tables of legacy algorithm names and the error texts it would build at the first fetch are never
    // read: they are left out. The system's OpenSSL configuration is still read as for any program, so
    // its providers and policies (a FIPS setting) apply.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                        nullptr);

    // As QCoreApplication::arguments() reads them.
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    const QList<Command> commands{listCommand(), codeCommand(), addCommand()};
    std::optional<CommandLine> line;
    try {
        line = readCommandLine(arguments, commands);
    } catch (const UsageError&) {
        // Another command, or a mistake the full program explains with the whole help.
    }
    if (!line || !line->command || line->copyQuery) return handOver(argv);
    if (line->help) {
        CliContext::print(commandHelp(*line->command));
        return 0;
    }
    return runToEnd(*line, argv);
}
