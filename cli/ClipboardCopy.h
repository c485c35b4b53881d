#pragma once

#include "cli/CliContext.h"
#include "cli/Commands.h"

#include <QCoroTask>
#include <QString>

namespace quillo::cli {

// `quillo-cli --copy QUERY`: copies the current code of the one account that matches QUERY (as `code`
// matches) to the clipboard, marked secret. An X11 clipboard lives only as long as the process that owns
// it, so the copy is handed to a small holder: this program started again with `holderFlag()` in its own
// session, the code passed through a pipe (never the command line or the environment). The holder keeps
// the clipboard until the code expires (30 s at the least) or the user copies something else, then clears
// it if it is still ours and exits; this command returns as soon as the holder reports the copy made.
QCoro::Task<int> runCopy(CliContext& context, QString query);

// The holder's side: reads "<code>\n<expiry>\n<deadline>\n" (microseconds since the epoch) from standard
// input, answers "ok\n" on standard output once the X clipboard holds the code, and runs until it is
// cleared, or until the deadline whatever its display does. Exit status 1 when no clipboard can be reached;
// in a Wayland session without X it first answers "wayland\n" (a process without a window cannot own that
// clipboard, so success could not be true).
int runClipboardHolder(int argc, char** argv);

// The command behind `--copy QUERY` (the query is its one operand), so it reports failures like the others.
Command copyCommand();

inline const char* holderFlag() { return "--internal-hold-clipboard"; }

} // namespace quillo::cli
