// quillo-cli: runs the vault commands (list, code, add) itself, with nothing loaded beyond QtCore, OpenSSL
// and the JSON reader; every other command line (import, export, scan, --copy, the general help, any
// mistake) goes unchanged to quillo-cli-full, which links the picture, QR and clipboard code.
#include "cli/CommandLine.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace quillo;
using namespace quillo::cli;

namespace {

// Beside this program in the build tree; in the installed layout, in the private library folder.
QString fullProgram()
{
    const QString here = QCoreApplication::applicationDirPath();
    const QString sibling = here + QStringLiteral("/quillo-cli-full");
    if (QFileInfo::exists(sibling)) return sibling;
    return here + QStringLiteral("/" QUILLO_CLI_FULL_FROM_BINDIR);
}

int handOver(char** argv)
{
    const QByteArray program = fullProgram().toLocal8Bit();
    ::execv(program.constData(), argv);
    CliContext::printError(
        QStringLiteral("无法启动 %1：%2")
            .arg(QString::fromLocal8Bit(program), QString::fromLocal8Bit(std::strerror(errno))));
    return kFailure;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setApplicationNames();

    const QList<Command> commands{listCommand(), codeCommand(), addCommand()};
    std::optional<CommandLine> line;
    try {
        line = readCommandLine(app.arguments().mid(1), commands);
    } catch (const UsageError&) {
        // Another command, or a mistake the full program explains with the whole help.
    }
    if (!line || !line->command || line->copyQuery) return handOver(argv);
    if (line->help) {
        CliContext::print(commandHelp(*line->command));
        return 0;
    }
    return runCommandLine(*line);
}
