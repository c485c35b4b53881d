// quillo-cli-full: every command of quillo-cli, on the same store file as the app. quillo-cli itself runs
// the vault commands and hands every other command line to this program unchanged (LightMain.cpp).
#include "cli/ClipboardCopy.h"
#include "cli/CommandLine.h"

#include <QCoreApplication>

#include <cstring>

using namespace quillo;
using namespace quillo::cli;

int main(int argc, char** argv)
{
    // The background process that keeps a copied code on the clipboard (see ClipboardCopy.h).
    if (argc == 2 && std::strcmp(argv[1], holderFlag()) == 0) return runClipboardHolder(argc, argv);
    QCoreApplication app(argc, argv);
    setApplicationNames();

    const QList<Command> commands = allCommands();
    CommandLine line;
    try {
        line = readCommandLine(app.arguments().mid(1), commands);
    } catch (const UsageError& e) {
        CliContext::printError(e.message());
        return kUsage;
    }
    if (line.copyQuery) {
        if (line.command) {
            CliContext::printError(QStringLiteral("--copy 不能与命令同时使用。"));
            return kUsage;
        }
        line.command = copyCommand();
        line.rest = QStringList{QStringLiteral("--"), *line.copyQuery} + line.rest;
    }
    if (line.help) {
        CliContext::print(line.command ? commandHelp(*line.command) : helpText(commands));
        return 0;
    }
    if (!line.command) {
        CliContext::printError(helpText(commands));
        return kUsage;
    }
    return runCommandLine(line, &unlockSealedStore);
}
