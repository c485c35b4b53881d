#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace quillo::test {

// A real quillo-server child process on 127.0.0.1 (free port), with its data directory in a temp dir.
class ServerProcess
{
public:
    ServerProcess() = default;
    ~ServerProcess();

    // Starts with test-cost password hashing plus `extraArgs`; `database` empty means SQLite. Waits until
    // the server listens. On failure returns false and sets error().
    bool start(const QStringList& extraArgs = {}, const QString& database = {});
    // SIGTERM, then waits for the exit; returns the exit code (-1 when it had to be killed).
    int stop();
    // SIGTERM only; waitForExit() then returns the exit code (-1: still running after `ms`, or crashed).
    void terminate();
    int waitForExit(int ms);
    // The TCP port it listens on.
    quint16 port() const;

    QString baseUrl() const { return m_baseUrl; }
    QString dataDir() const { return m_dir.path() + QStringLiteral("/data"); }
    const QString& error() const { return m_error; }
    // The server key handed over in QUILLO_SERVER_KEY: unset means the shared test key on PostgreSQL (every
    // server of a test program shares that database) and the key file on SQLite; an empty text means the
    // key file.
    std::optional<QString> serverKeyHex;
    static QString sharedTestKeyHex() { return QString(64, QLatin1Char('5')); }
    // A program the server runs under (e.g. prlimit with its arguments, ending in "--").
    QStringList launcher;
    // Its log lines go to a file, read by log(), instead of the test's stderr.
    bool captureLog = false;
    QByteArray log() const;

    // The last six-digit code e-mailed to the address, from the outbox (empty when none).
    QString lastCodeFor(const QString& email) const;
    int outboxCount() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QString m_baseUrl;
    QString m_error;
};

// A throwaway PostgreSQL server (server/tests/pg-temp.sh), shared by a whole test program.
class TempPostgres
{
public:
    ~TempPostgres();
    bool start();
    // Stops (SIGSTOP) or resumes (SIGCONT) every process of this cluster: a database that does not answer.
    bool freeze(bool frozen);
    // Stops the server (ending every session) and starts it again on the same port.
    bool restart();
    // Runs one statement through psql; the rows, one a line, columns separated by '|'.
    QByteArray query(const QString& sql) const;
    QString url() const { return m_url; }
    const QString& error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QString m_url;
    QString m_error;
    bool m_started = false;
};

} // namespace quillo::test
