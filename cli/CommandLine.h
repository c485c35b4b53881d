#pragma once

#include "cli/Commands.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillo::cli {

inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

// A command line read against a table of commands: the global options, the command and its own arguments.
struct CommandLine
{
    std::optional<QString> store;
    std::optional<QString> copyQuery;
    PasswordSources passwords;
    bool help = false;
    std::optional<Command> command;
    QStringList rest;
};

// Reads the global options (--store, --copy, --password-file, --password-fd, --help) wherever they stand and
// the first word as the command among `commands`; a wrong line raises UsageError with the whole text to
// print.
CommandLine readCommandLine(const QStringList& arguments, const QList<Command>& commands);

// The program's help over `commands`, and one command's.
QString helpText(const QList<Command>& commands);
QString commandHelp(const Command& command);

// Runs `command` on `context` and turns its failures into exit statuses (1 failure, 2 usage). The task
// starts at once and ends before it returns unless something in the command really waits.
QCoro::Task<int> runCommand(Command command, CliContext& context, QStringList arguments);

// Runs the line's command on its store, in an event loop when it waits (needs a QCoreApplication), opening a
// sealed store with `unlocker` first.
int runCommandLine(const CommandLine& line, CliContext::Unlocker unlocker = nullptr);

// Both programs answer to the same application name, so that they find the app's data directory.
void setApplicationNames();

} // namespace quillo::cli
