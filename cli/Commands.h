#pragma once

#include "cli/CliContext.h"

#include <QCoroTask>
#include <QList>
#include <QString>

namespace quillo::cli {

// One command of quillo-cli. `run` gives the exit status; it raises UsageError for a wrong command line
// and QuilloError for a failure, which the caller turns into the exit statuses 2 and 1.
struct Command
{
    QString name;
    QStringList usage; // the lines of the help, without the program name
    QString summary;
    QCoro::Task<int> (*run)(CliContext& context, ArgumentReader arguments) = nullptr;
    // Whether a sealed store is unlocked before `run` (protect opens it itself, as each action needs).
    bool opensSealedStore = true;
};

// VaultCommands.cpp
Command listCommand();
Command codeCommand();
Command addCommand();
// TransferCommands.cpp
Command importCommand();
Command exportCommand();
// ScanCommand.cpp
Command scanCommand();
// ProtectCommand.cpp (quillo-cli-full): protect on|off|change-password|remember|forget|status, and the
// opening of a sealed store for every other command.
Command protectCommand();
QCoro::Task<> unlockSealedStore(CliContext& context);

// Every command, in the order the help lists them. A new command is one line here (and its source file in
// cli/CMakeLists.txt).
inline QList<Command> allCommands()
{
    return {
        listCommand(),   codeCommand(), addCommand(),     importCommand(),
        exportCommand(), scanCommand(), protectCommand(),
    };
}

} // namespace quillo::cli
