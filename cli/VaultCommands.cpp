// list, code and add: the vault itself from the command line.
#include "app/common/Errors.h"
#include "app/common/SafeFile.h"
#include "app/common/Text.h"
#include "app/vault/AccountText.h"
#include "app/vault/ManualEntry.h"
#include "app/vault/OtpauthUri.h"
#include "app/vault/Totp.h"
#include "cli/Commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace quillo::cli {

namespace {

using Json = nlohmann::ordered_json;

// Escaped for the terminal: names in a store may predate the incoming check, or come from an older version.
QString title(const Account& account)
{
    return terminalSafeText(account.issuer + QStringLiteral(" / ") + account.name);
}

QCoro::Task<int> runList(CliContext& context, ArgumentReader arguments)
{
    const bool json = arguments.flag(QStringLiteral("json"));
    if (!arguments.operands().isEmpty()) throw UsageError(QStringLiteral("list 不接受参数。"));

    const QList<Account> accounts = co_await context.repository().loadAccounts();
    if (json) {
        Json array = Json::array();
        for (const Account& account : accounts) {
            array.push_back(Json{{"id", account.id.toStdString()},
                                 {"issuer", account.issuer.toStdString()},
                                 {"name", account.name.toStdString()},
                                 {"algorithm", account.algorithm.toStdString()},
                                 {"digits", account.digits},
                                 {"period", account.period}});
        }
        CliContext::printJson(array);
        co_return 0;
    }
    if (accounts.isEmpty()) CliContext::print(QStringLiteral("你的保险库还是空的"));
    for (const Account& account : accounts) {
        const std::optional<QString> settings = accountSettingsLine(account);
        CliContext::print(settings ? title(account) + QStringLiteral("  ") + terminalSafeText(*settings)
                                   : title(account));
    }
    co_return 0;
}

QCoro::Task<int> runCode(CliContext& context, ArgumentReader arguments)
{
    const bool json = arguments.flag(QStringLiteral("json"));
    if (const std::optional<QString> at = arguments.value(QStringLiteral("at"))) {
        bool ok = false;
        const qint64 seconds = at->toLongLong(&ok);
        // Whole seconds that still fit in the clock's microseconds.
        if (!ok || seconds > std::numeric_limits<qint64>::max() / 1'000'000 ||
            seconds < std::numeric_limits<qint64>::min() / 1'000'000)
            throw UsageError(QStringLiteral("--at 需要一个整数秒数（Unix 时间）：%1").arg(*at));
        context.clock = ManualClock(seconds * 1'000'000).clock();
    }
    const QStringList operands = arguments.operands();
    if (operands.size() > 1) throw UsageError(QStringLiteral("code 最多接受一个查询。"));
    const QString query = operands.isEmpty() ? QString() : operands.first();

    const QList<Account> accounts = co_await context.repository().loadAccounts();
    // One clock reading for every account, so that all codes belong to the same instant.
    const qint64 now = context.clock();
    const Clock instant = ManualClock(now).clock();

    const QString needle = normalizeSearchQuery(query);
    Json array = Json::array();
    QStringList lines;
    for (const Account& account : accounts) {
        if (!accountMatchesQuery(account, needle)) continue;
        const std::optional<QString> code = codeForAccount(instant, account);
        const qint64 remaining = secondsRemaining(instant, account.period);
        if (json) {
            array.push_back(Json{{"id", account.id.toStdString()},
                                 {"issuer", account.issuer.toStdString()},
                                 {"name", account.name.toStdString()},
                                 {"code", code ? Json(code->toStdString()) : Json(nullptr)},
                                 {"remaining", remaining}});
        } else if (code) {
            lines.append(
                QStringLiteral("%1  %2秒  %3").arg(groupCode(*code)).arg(remaining).arg(title(account)));
        } else {
            lines.append(QStringLiteral("无法计算验证码  %1").arg(title(account)));
        }
    }
    if (json) {
        CliContext::printJson(array);
    } else if (accounts.isEmpty()) {
        CliContext::print(QStringLiteral("你的保险库还是空的"));
    } else if (lines.isEmpty()) {
        CliContext::print(QStringLiteral("没有匹配项"));
    } else {
        for (const QString& line : std::as_const(lines))
            CliContext::print(line);
    }
    co_return 0;
}

// Standard input is read within bounds, so that a device or a pipe that never ends is stopped early: a line
// (a secret or an otpauth URI, a few hundred bytes) of at most 64 KiB, and all lines together within the
// import limit.
constexpr size_t kInputLineLimitBytes = 64 * 1024;

// One line of standard input without its line break (a secret or a URI); absent at the end of input.
std::optional<QString> readStandardInputLine()
{
    static qint64 total = 0; // over every line this process reads
    std::string line;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (++total > kImportReadLimitBytes) {
            throw FormatError(QStringLiteral("标准输入超过 %1 MiB，已停止读取。")
                                  .arg(kImportReadLimitBytes / (1024 * 1024)));
        }
        if (c == '\n') break;
        if (line.size() >= kInputLineLimitBytes) {
            throw FormatError(QStringLiteral("标准输入中的一行超过 %1 KiB，不是 otpauth URI 或密钥。")
                                  .arg(kInputLineLimitBytes / 1024));
        }
        line.push_back(char(c));
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromStdString(line);
}

// Asks for the secret on the terminal without showing what is typed.
QString promptSecret()
{
    CliContext::printError(QStringLiteral("密钥（输入时不显示）："));
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QString> line;
    try {
        line = readStandardInputLine();
    } catch (...) {
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved); // the echo comes back on a failure too
        throw;
    }
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    CliContext::printError(QString());
    return line.value_or(QString());
}

// The secret of a manual entry: "-" reads it from standard input, so it never shows in the process list;
// without --secret a terminal is asked for it.
QString manualSecret(const std::optional<QString>& secret)
{
    if (secret == u"-") {
        const std::optional<QString> line = readStandardInputLine();
        if (!line) throw UsageError(QStringLiteral("--secret - 需要从标准输入读取一行密钥。"));
        return *line;
    }
    if (secret) return *secret;
    if (::isatty(STDIN_FILENO)) return promptSecret();
    return QString(); // refused by the entry check like an empty secret
}

QCoro::Task<int> runAdd(CliContext& context, ArgumentReader arguments)
{
    const std::optional<QString> issuer = arguments.value(QStringLiteral("issuer"));
    const std::optional<QString> name = arguments.value(QStringLiteral("name"));
    const std::optional<QString> secret = arguments.value(QStringLiteral("secret"));
    const QStringList operands = arguments.operands();
    const bool manual = issuer || name || secret;
    if (manual && !operands.isEmpty())
        throw UsageError(QStringLiteral("add 接受一个 URI，或 --issuer、--name 和 --secret，不能同时使用。"));
    if (!manual && operands.size() != 1)
        throw UsageError(QStringLiteral("add 需要一个 otpauth URI，或 --name 和 --secret。"));

    QList<Account> accounts;
    if (manual) {
        accounts.append(accountFromManualEntry(issuer.value_or(QString()), name.value_or(QString()),
                                               manualSecret(secret)));
    } else if (operands.first() == u"-") {
        // One URI per line; blank lines are passed over. All of them are checked before any is stored.
        while (const std::optional<QString> line = readStandardInputLine()) {
            const QString uri = line->trimmed();
            if (!uri.isEmpty()) accounts.append(parseOtpauthUri(uri));
        }
        if (accounts.isEmpty()) throw UsageError(QStringLiteral("标准输入中没有 otpauth URI。"));
    } else {
        accounts.append(parseOtpauthUri(operands.first()));
    }
    context.lockForWriting();
    co_await context.repository().saveAccounts(accounts);
    for (const Account& account : std::as_const(accounts))
        CliContext::print(QStringLiteral("已添加账户：%1").arg(title(account)));
    co_return 0;
}

} // namespace

Command listCommand()
{
    return {QStringLiteral("list"),
            {QStringLiteral("list [--json]")},
            QStringLiteral("列出当前保险库的账户"),
            &runList};
}

Command codeCommand()
{
    return {QStringLiteral("code"),
            {QStringLiteral("code [查询] [--at UNIX秒数] [--json]")},
            QStringLiteral("显示匹配账户的当前验证码（查询匹配发行方或账户名）"),
            &runCode};
}

Command addCommand()
{
    return {
        QStringLiteral("add"),
        {QStringLiteral("add URI"), QStringLiteral("add -"),
         QStringLiteral("add [--issuer 发行方] --name 账户名 [--secret 密钥|-]")},
        QStringLiteral("添加一个 otpauth URI 中的账户，或手动输入的账户。命令行参数对本机其他用户可见（ps）："
                       "“add -”从标准输入逐行读取 URI，“--secret -”从标准输入读取一行密钥；"
                       "在终端上省略 --secret 时会提示输入密钥且不回显"),
        &runAdd};
}

} // namespace quillo::cli
