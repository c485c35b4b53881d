#include "cli/ClipboardCopy.h"

#include "app/common/Clock.h"
#include "app/common/Text.h"
#include "app/desktop/SecretClipboard.h"
#include "app/vault/AccountText.h"
#include "app/vault/Totp.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace quillo::cli {

namespace {

constexpr int kHolderAnswerTimeoutMs = 10'000;
// How long the holder may outlive the code's clearing time: it ends by then even when its display stops
// answering (a frozen or vanished X server would otherwise keep it, and the code, forever).
constexpr qint64 kHolderGraceMicros = 10'000'000;
constexpr qint64 kMaxHolderSeconds = 300;
// The holder's answers: the clipboard holds the code, or a Wayland session without X, where a process
// without a window cannot own the clipboard at all.
constexpr char kHeldAnswer[] = "ok\n";
constexpr char kWaylandAnswer[] = "wayland\n";

// Escaped for the terminal: names in a store may predate the incoming check, or come from an older version.
QString title(const Account& account)
{
    return terminalSafeText(account.issuer + QStringLiteral(" / ") + account.name);
}

bool writeFully(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Starts the holder in its own session and hands it the code, when to clear it and when to end at the
// latest; returns its answer (kHeldAnswer once the clipboard holds the code).
QByteArray handToHolder(const QString& code, qint64 expiresAtMicros, qint64 deadlineMicros)
{
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return {};
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Whatever the holder might say later must not land in the user's terminal.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: closing the terminal does not take the clipboard away.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    char* const argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(holderFlag()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return {};
    }

    QByteArray message = code.toUtf8() + '\n' + QByteArray::number(expiresAtMicros) + '\n' +
                         QByteArray::number(deadlineMicros) + '\n';
    const bool sent = writeFully(input[1], message);
    message.fill('\0');
    ::close(input[1]);

    QByteArray answer;
    if (sent) {
        pollfd wait{output[0], POLLIN, 0};
        while (!answer.contains('\n') && ::poll(&wait, 1, kHolderAnswerTimeoutMs) > 0) {
            char buffer[16];
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(buffer, n);
        }
    }
    ::close(output[0]);
    return answer;
}

} // namespace

QCoro::Task<int> runCopy(CliContext& context, QString query)
{
    const QList<Account> accounts = co_await context.repository().loadAccounts();
    const QString needle = normalizeSearchQuery(query);
    QList<Account> matches;
    for (const Account& account : accounts)
        if (accountMatchesQuery(account, needle)) matches.append(account);
    if (matches.isEmpty()) throw StateError(QStringLiteral("没有匹配“%1”的账户。").arg(query));
    if (matches.size() > 1) {
        QString text =
            QStringLiteral("有 %1 个账户匹配“%2”，请把查询写得更具体：").arg(matches.size()).arg(query);
        for (const Account& account : std::as_const(matches))
            text += QStringLiteral("\n  ") + title(account);
        throw StateError(text);
    }
    const Account& account = matches.first();
    const qint64 now = context.clock();
    const Clock instant = ManualClock(now).clock();
    const std::optional<QString> code = codeForAccount(instant, account);
    if (!code) throw StateError(QStringLiteral("无法计算 %1 的验证码。").arg(title(account)));
    const qint64 expiry = codeExpiryMicros(now, account.period);
    // The holder's clipboard clears at this time: the same rule, with the same default holds.
    const qint64 clearAt = clipboardClearAtMicros(now, expiry);
    const QByteArray answer = handToHolder(*code, expiry, clearAt + kHolderGraceMicros);
    if (answer == kWaylandAnswer)
        throw StateError(
            QStringLiteral("无法复制：在没有 X（DISPLAY）的 Wayland 会话中，没有窗口的程序不能持有剪贴板。"
                           "请在 Quillo 窗口中复制。"));
    if (answer != kHeldAnswer)
        throw StateError(QStringLiteral("无法访问剪贴板：需要一个图形会话（DISPLAY）。"));
    const qint64 clearSeconds = (clearAt - now + 999'999) / 1'000'000;
    CliContext::print(QStringLiteral("已复制 %1 的验证码；%2 秒后从剪贴板清除。")
                          .arg(title(account), QString::number(clearSeconds)));
    co_return 0;
}

namespace {

QCoro::Task<int> runCopyCommand(CliContext& context, ArgumentReader arguments)
{
    const QStringList operands = arguments.operands();
    if (operands.size() != 1) throw UsageError(QStringLiteral("--copy 需要一个查询。"));
    return runCopy(context, operands.first());
}

} // namespace

Command copyCommand()
{
    return {QStringLiteral("--copy"),
            {QStringLiteral("--copy 查询")},
            QStringLiteral("把唯一匹配账户的当前验证码复制到剪贴板（到期后清除）"),
            &runCopyCommand};
}

int runClipboardHolder(int argc, char** argv)
{
    QByteArray input;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buffer, n);
        if (input.size() > 4096) return 1;
    }
    const QList<QByteArray> lines = input.split('\n');
    input.fill('\0');
    if (lines.size() < 3) return 1;
    const QString code = QString::fromUtf8(lines.at(0));
    bool ok = false;
    const qint64 expiry = lines.at(1).toLongLong(&ok);
    bool deadlineOk = false;
    const qint64 deadline = lines.at(2).toLongLong(&deadlineOk);
    if (!ok || !deadlineOk || code.isEmpty()) return 1;

    // The end at the latest, whatever the display does: connecting to it, or any call on it, may never
    // return. The X server drops a dead client's clipboard, so nothing of the code outlives this.
    const qint64 left = deadline - systemClock()();
    std::signal(SIGALRM, [](int) { ::_exit(1); });
    ::alarm(unsigned(std::clamp<qint64>((left + 999'999) / 1'000'000, 1, kMaxHolderSeconds)));

    // A process without a window cannot own the Wayland clipboard (Qt would claim success and hold
    // nothing); through XWayland it can. An offscreen clipboard would die with this process, so without a
    // display there is nothing to hold.
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        writeFully(STDOUT_FILENO, QByteArray(kWaylandAnswer));
        return 1;
    } else {
        return 1;
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    SecretClipboard clipboard;
    QObject::connect(&clipboard, &SecretClipboard::released, &app, &QCoreApplication::quit);
    clipboard.copy(code, expiry);
    const QClipboard* system = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !system->ownsClipboard()) return 1;
    if (!writeFully(STDOUT_FILENO, QByteArray(kHeldAnswer))) return 1;
    // Nobody reads further; keep the descriptor valid for anything Qt might write.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    return app.exec();
}

} // namespace quillo::cli
