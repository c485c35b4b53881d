/*
 * Turns a program's arguments into a CommandLine value, runs the chosen command and maps its
 * failures to exit statuses. The caller passes the table of commands, so one parser serves
 * programs that offer different commands. Control goes from readCommandLine, which throws
 * UsageError on a bad line, to runCommandLine, which builds the context and waits for runCommand;
 * a caller without an event loop can start runCommand itself. Options the parser doesn't know go
 * on in `rest` for the command's own reader.
 */
#include "cli/CommandLine.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <exception>

namespace quillo::cli {

// No co_await inside a handler.
QCoro::Task<int> runCommand(Command command, CliContext& context, QStringList arguments)
{
    // The command and its arguments are taken by value so the coroutine frame owns them across a
    // suspension; `context` is a reference and must outlive the task.
    int status = 0;
    try {
        // A sealed store is opened before the command reads it (quillo-cli-full; quillo-cli hands it over).
        if (command.opensSealedStore && context.unlocker && context.storeLooksSealed())
            co_await context.unlocker(context);
        status = co_await command.run(context, ArgumentReader(std::move(arguments)));
    } catch (const UsageError& e) {
        // This handler stands first so that a usage mistake gets the command's help and status 2,
        // even where a later handler could match it too.
        CliContext::printError(e.message() + QLatin1Char('\n') + commandHelp(command));
        status = kUsage;
    } catch (const QuilloError& e) {
        CliContext::printError(e.message());
        status = kFailure;
    } catch (const std::exception& e) {
        CliContext::printError(QString::fromUtf8(e.what()));
        status = kFailure;
    }
    co_return status;
}

QString helpText(const QList<Command>& commands)
{
    QString text = QStringLiteral("用法：quillo-cli [--store 文件] <命令> [参数]\n\n命令：\n");
    for (const Command& command : commands) {
        text += QStringLiteral("  ") + command.usage.join(QStringLiteral("\n  ")) + QLatin1Char('\n');
        text += QStringLiteral("      ") + command.summary + QLatin1Char('\n');
    }
    text += QStringLiteral(
        "\n选项：\n"
        "  --store 文件  使用这个存储文件，而不是应用的存储文件\n"
        "                （$XDG_DATA_HOME/quillo/tessaro/tessaro_storage.json）\n"
        "  --json        以 JSON 输出（list、code、import、scan）\n"
        "  --copy 查询   把唯一匹配账户的当前验证码复制到剪贴板，到期后（至少 30 秒，至多 2 分钟）清除\n"
        "  --password-file 文件  加密保险库的密码：文件的第一行\n"
        "  --password-fd 编号    加密保险库的密码：从这个文件描述符读取一行\n"
        "                （加密的保险库先试系统密钥环中记住的密码，其次是这两个选项，再次是在终端上输入）\n"
        "  -h, --help    显示帮助\n\n"
        "退出状态：0 成功，1 失败，2 用法错误。");
    return text;
}

QString commandHelp(const Command& command)
{
    // Six spaces match the width of the three full-width characters that open the first line, so
    // further usage lines align under it.
    return QStringLiteral("用法：quillo-cli [--store 文件] ") +
           command.usage.join(QStringLiteral("\n      quillo-cli [--store 文件] ")) + QStringLiteral("\n") +
           command.summary;
}

namespace {

// The value of the global option `name` at `i` ("--name VALUE" or "--name=VALUE"), moving `i` past it;
// absent when the argument is another one.
std::optional<QString> globalValue(const QStringList& arguments, qsizetype& i, const QString& name)
{
    const QString& argument = arguments[i];
    // Only the first '=' separates: "--password-file=a=b" gives "a=b". "--password-file=" gives an
    // empty string, not an absent one, so the caller can refuse it.
    if (argument.startsWith(name + QLatin1Char('='))) return argument.mid(name.size() + 1);
    if (argument != name) return std::nullopt;
    if (i + 1 >= arguments.size()) throw UsageError(QStringLiteral("选项 %1 需要一个值。").arg(name));
    // The next argument is the value even when it starts with '-'. `i` stays on it, and the
    // caller's loop then steps past.
    return arguments[++i];
}

} // namespace

CommandLine readCommandLine(const QStringList& arguments, const QList<Command>& commands)
{
    CommandLine line;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (optionsEnded) {
            line.rest.append(argument);
        } else if (argument == QLatin1String("--store") || argument.startsWith(QLatin1String("--store="))) {
            const bool inline_ = argument.startsWith(QLatin1String("--store="));
            if (!inline_ && i + 1 >= arguments.size())
                throw UsageError(QStringLiteral("选项 --store 需要一个文件。\n") + helpText(commands));
            // "--store=" is 8 characters long, so "--store=a.json" gives "a.json". When the option
            // is repeated, the last one wins.
            line.store = inline_ ? argument.mid(8) : arguments[++i];
            if (line.store->isEmpty()) throw UsageError(QStringLiteral("选项 --store 需要一个文件。"));
        } else if (argument == QLatin1String("--copy") || argument.startsWith(QLatin1String("--copy="))) {
            const bool inline_ = argument.startsWith(QLatin1String("--copy="));
            if (!inline_ && i + 1 >= arguments.size())
                throw UsageError(QStringLiteral("选项 --copy 需要一个查询。"));
            line.copyQuery = inline_ ? argument.mid(7) : arguments[++i];
        } else if (const std::optional<QString> file =
                       globalValue(arguments, i, QStringLiteral("--password-file"))) {
            if (file->isEmpty()) throw UsageError(QStringLiteral("选项 --password-file 需要一个文件。"));
            line.passwords.file = *file;
        } else if (const std::optional<QString> fd =
                       globalValue(arguments, i, QStringLiteral("--password-fd"))) {
            bool ok = false;
            const int number = fd->toInt(&ok);
            // Text such as "3x" fails the conversion; "-1" converts but is refused as negative.
            if (!ok || number < 0)
                throw UsageError(QStringLiteral("选项 --password-fd 需要一个文件描述符编号：%1").arg(*fd));
            line.passwords.fd = number;
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            // Reading goes on after the help flag, so a command named later is still found and its
            // own help can be shown.
            line.help = true;
        } else if (!line.command && !argument.startsWith(QLatin1Char('-'))) {
            // The first bare word must be a command, so a command's own option with a separate
            // value has to follow the command's name. Later bare words are its operands.
            for (const Command& candidate : commands)
                if (candidate.name == argument) line.command = candidate;
            if (!line.command)
                throw UsageError(QStringLiteral("未知命令：%1\n").arg(argument) + helpText(commands));
        } else {
            // The "--" itself is passed on, so the command's reader can also see where options
            // end. Before any command it leaves `command` empty, since all that follows goes to
            // `rest`.
            if (argument == QLatin1String("--")) optionsEnded = true;
            line.rest.append(argument);
        }
    }
    return line;
}

// `line.command` must be set: it is dereferenced unchecked, and readCommandLine returns without
// one for an empty line.
int runCommandLine(const CommandLine& line, CliContext::Unlocker unlocker)
{
    CliContext context(line.store);
    context.passwords = line.passwords;
    // Set before runCommand is called, because the task starts at once and looks at the unlocker
    // first.
    context.unlocker = unlocker;
    return QCoro::waitFor(runCommand(*line.command, context, line.rest));
}

void setApplicationNames()
{
    // The app's data directory: $XDG_DATA_HOME/quillo, with no organisation folder.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("quillo"));
}

} // namespace quillo::cli
