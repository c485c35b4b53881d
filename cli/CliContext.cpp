/*
 * Gives a command its store, lock and output, and takes its arguments apart. The store starts
 * read-only; a writing command first calls lockForWriting, which obtains the lock and then makes
 * that same store object writable for the repository built on it. The argument reader removes
 * options as they are asked for, so flag and value have to be called before operands, which
 * rejects any option left over. Failures are thrown: UsageError for a bad command line, StateError
 * for the lock, the data directory or standard output.
 */
#include "cli/CliContext.h"

#include "app/common/Json.h"
#include "app/common/SafeFile.h"
#include "app/vault/SealedEnvelope.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace quillo::cli {

CliContext::CliContext(std::optional<QString> storeFile)
{
    if (storeFile)
        m_store =
            std::make_unique<LocalStore>(LocalStore::StoreFile{*storeFile}, &VaultRepository::migrateVaults);
    else
        m_store =
            std::make_unique<LocalStore>(LocalStore::appDataDirectory(), &VaultRepository::migrateVaults);
    // Reading commands run without the lock and so never write: no creation, no migration on disk.
    m_store->setWritable(false);
}

// Members are destroyed in reverse order of declaration: the lock, the repository, then the store.
// The repository refers to the store, so keep m_store declared before it.
CliContext::~CliContext() = default;

std::optional<QString> CliContext::storeFilePath() const { return m_store->filePath(); }

VaultRepository& CliContext::repository()
{
    // Built on first use with the `clock` member, so set a different clock before the first call.
    if (!m_repository) m_repository = std::make_unique<VaultRepository>(*m_store, clock);
    return *m_repository;
}

bool CliContext::storeLooksSealed() const
{
    const std::optional<QString> path = storeFilePath();
    return path && fileLooksSealed(*path);
}

void CliContext::lockForWriting()
{
    // A second call in the same command changes nothing; the lock is kept until the context is
    // destroyed.
    if (m_lock) return;
    const std::optional<QString> path = storeFilePath();
    if (!path) throw StateError(QStringLiteral("Unable to get application support directory"));
    refuseNonRegularFile(*path, QStringLiteral("存储文件"));
    auto lock = std::make_unique<StoreLock>(*path);
    // The lock stays in a local variable until it is obtained, so after a timeout m_lock is still
    // empty and the store still read-only.
    if (!lock->tryLock(lockWait)) {
        throw StateError(
            QStringLiteral("保险库正被另一个进程使用（%1）。请先关闭 Quillo 或其他 quillo-cli，然后重试。")
                .arg(lock->lockFilePath()));
    }
    m_lock = std::move(lock);
    m_store->setWritable(true);
}

void CliContext::print(const QString& text) { writeStandardOutput(text.toUtf8() + '\n'); }

void CliContext::writeStandardOutput(const QByteArray& bytes)
{
    // A full disk or a closed pipe behind standard output is a failure of the command, not a success.
    std::fflush(stdout);
    // Writes straight to the descriptor, past the stdio buffer; without the flush above, text
    // printed earlier through stdio could come out after these bytes.
    if (!writeAll(STDOUT_FILENO, bytes.constData(), bytes.size()))
        throw StateError(QStringLiteral("无法写入标准输出：") + QString::fromLocal8Bit(std::strerror(errno)));
}

void CliContext::printError(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void CliContext::printJson(const nlohmann::ordered_json& value) { print(dumpJsonText(value, 2)); }

ArgumentReader::ArgumentReader(QStringList arguments)
{
    // Only the first "--" separates and is dropped: `a -- -b -- c` leaves `a` as an option
    // candidate and `-b`, `--`, `c` as operands.
    const qsizetype end = arguments.indexOf(QStringLiteral("--"));
    if (end >= 0) {
        m_afterEnd = arguments.mid(end + 1);
        arguments = arguments.mid(0, end);
    }
    m_options = std::move(arguments);
}

bool ArgumentReader::flag(const QString& name)
{
    const QString option = QStringLiteral("--") + name;
    for (const QString& argument : std::as_const(m_options)) {
        if (argument.startsWith(option + QLatin1Char('=')))
            throw UsageError(QStringLiteral("选项 %1 不接受值。").arg(option));
    }
    // Removes repeats as well, so a flag given twice counts as given once.
    return m_options.removeAll(option) > 0;
}

std::optional<QString> ArgumentReader::value(const QString& name)
{
    const QString option =
        name.startsWith(QLatin1Char('-')) ? name : QStringLiteral("--") + name; // "-o" as given
    std::optional<QString> found;
    // The index stays put after a removal, because the next argument moves into its place. The
    // scan goes on after a match to catch a repeat: `--out a --out=b` throws at the second.
    for (qsizetype i = 0; i < m_options.size();) {
        if (m_options[i] == option) {
            if (i + 1 >= m_options.size())
                throw UsageError(QStringLiteral("选项 %1 需要一个值。").arg(option));
            if (found) throw UsageError(QStringLiteral("选项 %1 只能出现一次。").arg(option));
            // The next argument is taken whatever it looks like, so in `--out --json` the value is
            // "--json", unless flag("json") has already removed it. Callers therefore depend on
            // the order in which they ask.
            found = m_options[i + 1];
            m_options.remove(i, 2);
        } else if (m_options[i].startsWith(option + QLatin1Char('='))) {
            if (found) throw UsageError(QStringLiteral("选项 %1 只能出现一次。").arg(option));
            // `--out=` yields an empty string, which differs from the absent result of an option
            // not given.
            found = m_options[i].mid(option.size() + 1);
            m_options.remove(i);
        } else {
            ++i;
        }
    }
    return found;
}

QStringList ArgumentReader::operands() const
{
    for (const QString& argument : m_options) {
        // A lone "-" passes as an operand. Anything longer that starts with a dash, even "-5", has
        // to come after "--".
        if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1)
            throw UsageError(QStringLiteral("未知选项：%1").arg(argument));
    }
    return m_options + m_afterEnd;
}

} // namespace quillo::cli
