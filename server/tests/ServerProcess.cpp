/*
 * Runs the programs that integration tests talk to: a quillo-server child process and a throwaway
 * PostgreSQL cluster driven by a shell script. The server picks its own port and writes it to a
 * file in the temp dir; start() waits for that file and builds the base URL from it. Mail codes,
 * log lines and the postmaster's pid are likewise read from files under each object's temp dir.
 * TempPostgres must have started before its freeze() or restart() does anything, and its url() is
 * what a server gets as the database.
 */
#include "ServerProcess.h"

#include "tests/support/Await.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

#include <csignal>
#include <sys/types.h>

namespace quillo::test {

// Blocks until the child is gone. m_dir is destroyed after this body, so the data directory
// outlives the server that writes to it.
ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const QStringList& extraArgs, const QString& database)
{
    const QString portFile = m_dir.path() + QStringLiteral("/port");
    QStringList args{QStringLiteral("--listen"),
                     QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--data-dir"),
                     dataDir(),
                     QStringLiteral("--port-file"),
                     portFile,
                     QStringLiteral("--password-hash-cost"),
                     QStringLiteral("test"),
                     QStringLiteral("--log-level"),
                     QStringLiteral("warn")};
    if (!database.isEmpty()) args << QStringLiteral("--database") << database;
    args << extraArgs;
    // A stale file would end the wait below at once and yield the old port.
    QFile::remove(portFile); // from an earlier run of this object
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A key inherited from the caller's environment must not reach the server; only the choice
    // made on the next line counts.
    environment.remove(QStringLiteral("QUILLO_SERVER_KEY"));
    // An empty serverKeyHex is still a set value, so it suppresses the shared key even with a
    // database given.
    const QString key = serverKeyHex.value_or(database.isEmpty() ? QString() : sharedTestKeyHex());
    if (!key.isEmpty()) environment.insert(QStringLiteral("QUILLO_SERVER_KEY"), key);
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    // Append keeps the lines of earlier runs, so after a restart log() returns both runs.
    if (captureLog)
        m_process->setStandardErrorFile(m_dir.path() + QStringLiteral("/server.log"), QIODevice::Append);
    else
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With launcher {"prlimit", "--nofile=64", "--"} the command becomes prlimit --nofile=64 --
    // server args. Signals then go to the process started here, so a launcher has to become the
    // server or pass them on.
    if (launcher.isEmpty())
        m_process->start(QStringLiteral(QUILLO_SERVER_BINARY), args);
    else
        m_process->start(launcher.first(),
                         launcher.mid(1) + QStringList{QStringLiteral(QUILLO_SERVER_BINARY)} + args);
    if (!m_process->waitForStarted(10'000)) {
        m_error = QStringLiteral("quillo-server did not start: ") + m_process->errorString();
        return false;
    }
    // Watching the process state as well lets a server that exits early fail the start without
    // using up the 60 seconds.
    const bool ready = waitUntil(
        [&] { return QFile::exists(portFile) || m_process->state() == QProcess::NotRunning; }, 60'000);
    // The wait also succeeds when the process has ended, so the file is checked once more to tell
    // listening from exiting.
    if (!ready || !QFile::exists(portFile)) {
        m_error = QStringLiteral("quillo-server did not listen (exit code %1)").arg(m_process->exitCode());
        return false;
    }
    QFile file(portFile);
    file.open(QIODevice::ReadOnly);
    m_baseUrl = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(file.readAll().trimmed());
    return true;
}

// May be called repeatedly: once the process has ended it returns the recorded exit code, and 0 if
// nothing was ever started. A server that ignores SIGTERM for 20 seconds is killed.
int ServerProcess::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return m_process ? m_process->exitCode() : 0;
    m_process->terminate();
    if (!m_process->waitForFinished(20'000)) {
        m_process->kill();
        m_process->waitForFinished(5'000);
        return -1;
    }
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

void ServerProcess::terminate()
{
    if (m_process) m_process->terminate();
}

int ServerProcess::waitForExit(int ms)
{
    if (!m_process) return -1;
    // The state is checked first because waitForFinished() returns false for a process that has
    // already ended.
    if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(ms)) return -1;
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QByteArray ServerProcess::log() const
{
    QFile f(m_dir.path() + QStringLiteral("/server.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint16 ServerProcess::port() const { return static_cast<quint16>(QUrl(m_baseUrl).port()); }

// Walks the outbox from the last file name to the first, so it relies on names that sort in
// sending order. Mails to the address without a code are passed over in favour of older ones.
QString ServerProcess::lastCodeFor(const QString& email) const
{
    QDir outbox(dataDir() + QStringLiteral("/outbox"));
    const QStringList names = outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    static const QRegularExpression code(QStringLiteral("是 (\\d{6})"));
    const QString to = QStringLiteral("To: ") + email + QStringLiteral("\r\n");
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        QFile f(outbox.filePath(*it));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(f.readAll());
        if (!text.contains(to, Qt::CaseInsensitive)) continue;
        const auto m = code.match(text);
        if (m.hasMatch()) return m.captured(1);
    }
    return {};
}

// Counts mails to all addresses; a missing outbox directory gives 0.
int ServerProcess::outboxCount() const
{
    return static_cast<int>(
        QDir(dataDir() + QStringLiteral("/outbox")).entryList({QStringLiteral("*.eml")}, QDir::Files).size());
}

// The cluster is stopped here, before m_dir removes its files.
TempPostgres::~TempPostgres()
{
    if (!m_started) return;
    QProcess::execute(QStringLiteral("bash"),
                      {QStringLiteral(QUILLO_PG_SCRIPT), QStringLiteral("stop"), m_dir.path()});
}

// Signals the postmaster and its direct children. The first line of postmaster.pid is the
// postmaster's pid; the children are found by the parent pid in /proc.
bool TempPostgres::freeze(bool frozen)
{
    QFile pidFile(m_dir.path() + QStringLiteral("/pgdata/postmaster.pid"));
    if (!m_started || !pidFile.open(QIODevice::ReadOnly)) return false;
    const pid_t postmaster = static_cast<pid_t>(pidFile.readLine().trimmed().toLong());
    if (postmaster <= 0) return false;
    QList<pid_t> pids{postmaster};
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The process name may itself hold spaces and parentheses, so splitting starts after the
        // last ')'. "812 (postgres) S 790 ..." leaves "S 790 ...", where field 1 is the parent
        // pid.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLong() == postmaster) pids << static_cast<pid_t>(entry.toLong());
    }
    bool ok = true;
    // kill() stands before "&& ok", so one failure does not keep the remaining processes from
    // being signalled.
    for (const pid_t pid : pids)
        ok = ::kill(pid, frozen ? SIGSTOP : SIGCONT) == 0 && ok;
    return ok;
}

bool TempPostgres::restart()
{
    if (!m_started) return false;
    return QProcess::execute(QStringLiteral("bash"), {QStringLiteral(QUILLO_PG_SCRIPT),
                                                      QStringLiteral("restart"), m_dir.path()}) == 0;
}

// Blocks for up to 30 seconds. Only standard output is returned, so a failed statement and one
// without rows can both look empty.
QByteArray TempPostgres::query(const QString& sql) const
{
    QProcess p;
    p.start(QStringLiteral("psql"),
            {QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-v"),
             QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-c"), sql, m_url});
    p.waitForFinished(30'000);
    return p.readAllStandardOutput();
}

bool TempPostgres::start()
{
    QTcpServer probe; // a free port, released again for postgres
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        m_error = QStringLiteral("no free port");
        return false;
    }
    // Read before close(), because a closed QTcpServer reports port 0.
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QProcess p;
    p.start(QStringLiteral("bash"),
            {QStringLiteral(QUILLO_PG_SCRIPT), QStringLiteral("start"), m_dir.path(), port});
    p.waitForFinished(120'000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QString::fromUtf8(p.readAllStandardError()).trimmed();
        return false;
    }
    // Set before the URL is checked, so the destructor stops the cluster even when the script
    // printed no URL.
    m_started = true;
    m_url = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return !m_url.isEmpty();
}

} // namespace quillo::test
