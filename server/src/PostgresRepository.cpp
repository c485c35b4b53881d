// PostgreSQL engine: for several server processes sharing one database. libpq, text parameters only
// (never formatted into the statement), a fixed pool of connections, reconnect on a broken one.
#include "Pool.h"
#include "Repository.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <string>
#include <unordered_map>

namespace quillo::server {

namespace {

// One session. Every wait on the database server is bounded by `timeoutMs`: a server that stops
// answering (frozen, or a network that drops packets silently) costs a request a time-out, never a
// thread for good.
struct PgConn
{
    // If connect() throws here the destructor does not run, which is why connect() frees the
    // failed handle itself before throwing.
    PgConn(const std::string& url, int timeoutSeconds) : url(url), timeoutMs(timeoutSeconds * 1000)
    {
        connect();
    }
    void connect()
    {
        // The connect time-out is in whole seconds and at least 1. It stands after "dbname" in the
        // arrays because libpq lets the later value win, so it overrides a connect_timeout inside
        // the connection string. The last argument of PQconnectdbParams makes libpq expand
        // "dbname" as a full connection string or URI.
        const std::string seconds = std::to_string(std::max(1, timeoutMs / 1000));
        const char* keys[] = {"dbname", "connect_timeout", nullptr};
        const char* values[] = {url.c_str(), seconds.c_str(), nullptr};
        conn = PQconnectdbParams(keys, values, 1);
        if (PQstatus(conn) != CONNECTION_OK) {
            // The message belongs to the connection object, so it is copied before PQfinish frees
            // it. Setting `conn` to null afterwards keeps the destructor and a later lease() from
            // finishing the same handle twice.
            const std::string text = PQerrorMessage(conn);
            PQfinish(conn);
            conn = nullptr;
            // The connection text may hold a password; the libpq message does not repeat it.
            throw DatabaseError("postgresql: cannot connect: " + text);
        }
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr); // "already exists" chatter on stderr
        // Prepared statements live in the server session. Keeping the old entries would make
        // execOnce() run names that the new session does not know.
        prepared.clear();
        broken = false;
        statementsSinceLease = 0;
    }
    // Drops a session left in an unknown state (a statement still running after its time-out).
    void drop()
    {
        // Closing the session also makes sure that a late answer to the old statement cannot be
        // read as the answer to the next one. Until lease() or exec() reconnects, execOnce()
        // refuses to work on the null handle.
        PQfinish(conn);
        conn = nullptr;
        broken = true;
    }
    // Statements prepared on this connection, by the address of their (literal) text.
    std::unordered_map<const char*, std::string> prepared;
    ~PgConn() { PQfinish(conn); }
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    std::string url;
    int timeoutMs;
    PGconn* conn = nullptr;
    bool broken = false;
    int statementsSinceLease = 0; // a lost session is retried only on its first statement
};

// The session ended under the statement (a restarted server, a dropped connection), as opposed to a
// statement that failed or did not answer in time.
struct ConnectionLost : DatabaseError
{
    using DatabaseError::DatabaseError;
};

// Owns one PGresult and clears it at the end of its scope. Rows and columns count from 0, and
// values arrive as text, so a boolean reads as "t" or "f".
class Result
{
public:
    explicit Result(PGresult* r) : m_r(r) {}
    ~Result() { PQclear(m_r); }
    Result(const Result&) = delete;
    // The source gives up its pointer; otherwise both objects would clear the same result. PQclear
    // accepts null.
    Result(Result&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
    int rows() const { return PQntuples(m_r); }
    std::string text(int row, int col) const
    {
        return std::string(PQgetvalue(m_r, row, col), PQgetlength(m_r, row, col));
    }
    // A NULL column reads as an empty string, on which std::stoll throws, so a column that may be
    // NULL has to be tested with isNull() first.
    int64_t integer(int row, int col) const { return std::stoll(PQgetvalue(m_r, row, col)); }
    bool isNull(int row, int col) const { return PQgetisnull(m_r, row, col) != 0; }
    int affected() const
    {
        // The count comes as text, and is empty for commands that have none, such as BEGIN; that
        // gives 0.
        const char* n = PQcmdTuples(m_r);
        return n && *n ? std::atoi(n) : 0;
    }

private:
    PGresult* m_r;
};

// One statement parameter, turned into text and kept as its own copy. The implicit constructors
// let a call mix strings and integers in one braced list, as in {userId, int(purpose), day}.
class Param
{
public:
    Param(const std::string& s) : m_value(s) {}
    Param(const char* s) : m_value(s) {}
    Param(int64_t v) : m_value(std::to_string(v)) {}
    Param(int v) : m_value(std::to_string(v)) {}
    const std::string& value() const { return m_value; }

private:
    std::string m_value;
};

// Takes ownership of `r` and turns it into an exception. A unique violation (SQLSTATE 23505)
// becomes DuplicateKey, so a caller can tell an existing row from a failing database; the rest
// becomes DatabaseError.
[[noreturn]] void fail(PGresult* r)
{
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // Both the state and the message point into the result, so they are used or copied before
    // PQclear.
    const std::string text = PQresultErrorMessage(r);
    const bool duplicate = state && std::strcmp(state, "23505") == 0;
    PQclear(r);
    if (duplicate) throw DuplicateKey("duplicate key");
    throw DatabaseError("postgresql: " + text);
}

// A failed statement; when the session went with it (the server ends sessions as it shuts down), that
// is a lost connection.
[[noreturn]] void failOn(PgConn& c, PGresult* r)
{
    if (PQstatus(c.conn) != CONNECTION_OK) {
        const std::string text = PQresultErrorMessage(r);
        PQclear(r);
        c.drop();
        throw ConnectionLost("postgresql: " + text);
    }
    fail(r);
}

// Waits for the answer to what was just sent, at most the connection's time-out; the last result.
PGresult* awaitResult(PgConn& c, bool sent, int timeoutMs)
{
    // The deadline is fixed once, before the loop, so an answer that trickles in cannot extend the
    // wait. With a time-out of 5000 ms and 1200 ms gone, the next poll waits at most 3800 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A failed send skips the loop and is reported as a lost connection below.
    while (sent) {
        if (!PQconsumeInput(c.conn)) break;
        if (!PQisBusy(c.conn)) {
            PGresult* last = nullptr;
            // libpq accepts the next command only after PQgetResult has returned null, so the
            // results are drained here; earlier ones are freed and the last is handed to the
            // caller, who must clear it.
            while (PGresult* r = PQgetResult(c.conn)) {
                PQclear(last);
                last = r;
            }
            if (last) return last;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            c.drop();
            // Deliberately not a ConnectionLost: the statement may still have run on the server,
            // so exec() must not send it a second time.
            throw DatabaseError("postgresql: no answer within " + std::to_string(timeoutMs) + " ms");
        }
        pollfd p{PQsocket(c.conn), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    // The text is copied before drop() frees the connection that holds it.
    const std::string text = c.conn ? PQerrorMessage(c.conn) : "no connection";
    c.drop();
    throw ConnectionLost("postgresql: " + text);
}

Result execOnce(PgConn& c, const char* sql, std::initializer_list<Param> params, int timeoutMs);

// `sql` must be a string literal: it is prepared once per connection (parsed and planned once) and then
// only executed, one round trip per call. `timeoutMs` 0: the connection's.
// A session found lost on the first statement after it was taken from the pool (the database server
// restarted since it was last used) is opened again and the statement sent once more: the statement
// cannot have run on the old session, whose server side was gone.
Result exec(PgConn& c, const char* sql, std::initializer_list<Param> params = {}, int timeoutMs = 0)
{
    // lease() sets the counter to 0, so just the first statement after it sees `first` as true. A
    // later one may belong to a transaction whose earlier work vanished with the session; sent
    // again on a new session it would run alone, outside that transaction, so its error is passed
    // on.
    const bool first = c.statementsSinceLease++ == 0;
    try {
        return execOnce(c, sql, params, timeoutMs);
    } catch (const ConnectionLost&) {
        if (!first) throw;
        PQfinish(c.conn);
        c.conn = nullptr;
        c.connect();
        // connect() has reset the counter to 0, but the statement about to be sent is already the
        // first. Without this line the next one would count as first too: after a resent BEGIN, a
        // lost UPDATE would be repeated without its transaction.
        c.statementsSinceLease = 1;
        return execOnce(c, sql, params, timeoutMs);
    }
}

// Sends one statement on the current session, preparing it there when needed, without any retry.
// It throws DatabaseError, DuplicateKey or ConnectionLost; the result it returns is a successful
// one, with or without rows.
Result execOnce(PgConn& c, const char* sql, std::initializer_list<Param> params, int timeoutMs)
{
    if (!c.conn) throw DatabaseError("postgresql: not connected");
    if (timeoutMs <= 0) timeoutMs = c.timeoutMs;
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const Param& p : params) {
        // These pointers refer to the strings inside `params`, which live until the call is over,
        // so nothing is copied.
        values.push_back(p.value().c_str());
        lengths.push_back(static_cast<int>(p.value().size()));
    }
    // The lookup compares the address of the text, not its characters. The same SQL at two
    // addresses is merely prepared twice, but a buffer reused for different SQL would run the
    // wrong statement.
    auto it = c.prepared.find(sql);
    if (it == c.prepared.end()) {
        // Names follow the number of statements already prepared: the first is "q1", the fourth
        // "q4". Entries are removed only all together, on reconnect, so a name is not used twice
        // within a session.
        std::string name = "q" + std::to_string(c.prepared.size() + 1);
        // No parameter types are given, so the server infers them from the statement. That is why
        // the longer statements below cast parameters, as in $1::bigint, where the context alone
        // may not settle the type.
        const bool sent = PQsendPrepare(c.conn, name.c_str(), sql, static_cast<int>(values.size()), nullptr);
        PGresult* p = awaitResult(c, sent, timeoutMs);
        if (PQresultStatus(p) != PGRES_COMMAND_OK) failOn(c, p);
        PQclear(p);
        // Recorded only after the server accepted it; a statement that failed to prepare is
        // prepared anew on the next call.
        it = c.prepared.emplace(sql, std::move(name)).first;
    }
    const bool sent = PQsendQueryPrepared(c.conn, it->second.c_str(), static_cast<int>(values.size()),
                                          values.data(), lengths.data(), nullptr, 0);
    PGresult* r = awaitResult(c, sent, timeoutMs);
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Result(r);
    failOn(c, r);
}

// A database transaction bound to a scope: BEGIN on construction, ROLLBACK on leaving without
// commit(), be it by exception or early return. Declare it after the lease, so that it is
// destroyed first and the rollback runs before the connection goes back to the pool.
class Transaction
{
public:
    explicit Transaction(PgConn& c) : m_c(c) { exec(m_c, "BEGIN"); }
    ~Transaction()
    {
        // With the session gone there is nothing to send; the server discards an open transaction
        // when its session ends.
        if (m_done || !m_c.conn) return;
        // A destructor must not throw, least of all while another exception is on its way.
        try {
            exec(m_c, "ROLLBACK");
        } catch (const std::exception&) {
            // The session is dropped; the server rolls back when it sees it gone.
        }
    }
    void commit()
    {
        exec(m_c, "COMMIT");
        // Set after COMMIT has succeeded, so a COMMIT that throws still leads to a rollback
        // attempt.
        m_done = true;
    }

private:
    PgConn& m_c;
    bool m_done = false;
};

// The entry at index v - 1 brings the schema to version v. Databases record the versions they have
// applied and do not run them again, so a schema change is a new entry at the end; editing or
// reordering old entries would leave existing databases different from new ones.
const char* const kMigrations[] = {
    // 1: users, codes, tokens, accounts, device reports
    "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,"
    " verified BOOLEAN NOT NULL DEFAULT FALSE, created_at BIGINT NOT NULL);"
    "CREATE TABLE codes (user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, purpose INTEGER NOT "
    "NULL,"
    " code_hash TEXT NOT NULL, expires_at BIGINT NOT NULL, sent_at BIGINT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, purpose));"
    "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE,"
    " created_at BIGINT NOT NULL);"
    "CREATE INDEX tokens_by_user ON tokens(user_id);"
    "CREATE TABLE accounts (seq BIGSERIAL PRIMARY KEY,"
    " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE, account_id TEXT NOT NULL,"
    " sealed TEXT NOT NULL, updated_at BIGINT NOT NULL, UNIQUE (user_id, account_id));"
    "CREATE TABLE devices (user_id BIGINT NOT NULL, installation_id TEXT NOT NULL, report TEXT NOT NULL,"
    " updated_at BIGINT NOT NULL, PRIMARY KEY (user_id, installation_id));",
    // 2: facts about the database itself (the server key's fingerprint)
    "CREATE TABLE server_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 3: device reports know the client address they came from (reports without sign-in are bounded
    // per address)
    "ALTER TABLE devices ADD COLUMN client_address TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX devices_by_installation ON devices(installation_id);"
    "CREATE INDEX devices_anonymous_by_address ON devices(client_address) WHERE user_id = 0;",
    // 4: wrong codes per user, purpose and day, kept across restarts (the daily cap)
    "CREATE TABLE code_failures (user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " purpose INTEGER NOT NULL, day BIGINT NOT NULL, failures INTEGER NOT NULL,"
    " PRIMARY KEY (user_id, purpose, day));",
    // 5: a token's last use (tokens unused for long expire); tokens from before count as used now
    "ALTER TABLE tokens ADD COLUMN last_used_at BIGINT NOT NULL DEFAULT 0;"
    "UPDATE tokens SET last_used_at = EXTRACT(EPOCH FROM now())::bigint;",
};

// Several processes may start at once: one advisory lock lets exactly one of them migrate.
void migrate(PgConn& c)
{
    // The lock belongs to the session, not to a transaction, so it has to be released explicitly
    // on both ways out. A process that waited here reads the version after the first one has
    // finished and finds nothing left to do.
    exec(c, "SELECT pg_advisory_lock(4242017)");
    try {
        exec(c, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at "
                "BIGINT NOT NULL)");
        // One transaction covers all pending steps and their version rows: if step 5 fails, step 4
        // is undone as well and the database stays at its former version.
        Transaction tx(c);
        // COALESCE gives 0 on an empty table, so a new database starts with step 1.
        const int64_t current =
            exec(c, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").integer(0, 0);
        const int64_t known = static_cast<int64_t>(std::size(kMigrations));
        // Refusing here keeps an older program from working on tables whose layout it does not
        // know.
        if (current > known)
            throw std::runtime_error("the database has a newer schema than this program knows");
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // For example, a database at version 3 with five known steps runs v = 4 and v = 5, the
        // entries at index 3 and 4.
        for (int64_t v = current + 1; v <= known; ++v) {
            // PQexec is used because an entry holds several statements separated by semicolons,
            // which a prepared statement cannot.
            PGresult* r = PQexec(c.conn, kMigrations[v - 1]);
            const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
            const std::string text = PQresultErrorMessage(r);
            PQclear(r);
            if (!good) throw DatabaseError("postgresql: migration " + std::to_string(v) + ": " + text);
            exec(c, "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)", {v, now});
        }
        tx.commit();
    } catch (...) {
        // The transaction was destroyed, and so rolled back, before this handler is entered.
        // PQexec does not throw, so the original error is the one passed on; with a dropped
        // session it returns null, which PQclear accepts, and the server has released the lock
        // with the session.
        PQclear(PQexec(c.conn, "SELECT pg_advisory_unlock(4242017)"));
        throw;
    }
    exec(c, "SELECT pg_advisory_unlock(4242017)");
}

// Expects the columns id, email, password_hash, verified in this order, and looks at the first row
// only; both queries that use it search by a unique column.
std::optional<UserRow> readUser(const Result& r)
{
    if (r.rows() == 0) return std::nullopt;
    return UserRow{r.integer(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3) == "t"};
}

// The repository over the connection pool. A method leases one connection for its duration and
// gives it back when `c` goes out of scope, also on an exception. Work that needs several
// dependent statements is put in a Transaction or in a single statement with CTEs.
class PostgresRepository final : public Repository
{
public:
    PostgresRepository(const std::string& url, int poolSize, int timeoutSeconds)
        : m_pool(open(url, poolSize, timeoutSeconds)), m_timeoutMs(timeoutSeconds * 1000)
    {
    }

    std::optional<UserRow> findUser(const std::string& email) override
    {
        auto c = lease();
        return readUser(
            exec(*c, "SELECT id, email, password_hash, verified FROM users WHERE email = $1", {email}));
    }
    std::optional<UserRow> findUserById(int64_t id) override
    {
        auto c = lease();
        return readUser(exec(*c, "SELECT id, email, password_hash, verified FROM users WHERE id = $1", {id}));
    }
    // The email column is unique, so an existing address ends in DuplicateKey, even when two
    // processes register it at the same moment.
    int64_t createUser(const std::string& email, const std::string& passwordHash, int64_t now) override
    {
        auto c = lease();
        return exec(
                   *c,
                   "INSERT INTO users (email, password_hash, verified, created_at) VALUES ($1, $2, FALSE, $3)"
                   " RETURNING id",
                   {email, passwordHash, now})
            .integer(0, 0);
    }
    // Changes the hash alone; tokens and codes stay. replacePassword() is the one that also ends
    // other sign-ins.
    void setPassword(int64_t userId, const std::string& passwordHash) override
    {
        auto c = lease();
        exec(*c, "UPDATE users SET password_hash = $1 WHERE id = $2", {passwordHash, userId});
    }
    void markVerified(int64_t userId) override
    {
        auto c = lease();
        // Both changes go together, so no failure in between can leave a verified user with a
        // verification code that still exists.
        Transaction tx(*c);
        exec(*c, "UPDATE users SET verified = TRUE WHERE id = $1", {userId});
        exec(*c, "DELETE FROM codes WHERE user_id = $1 AND purpose = $2", {userId, int(CodePurpose::Verify)});
        tx.commit();
    }
    void putCode(int64_t userId, CodePurpose purpose, const CodeRow& code) override
    {
        auto c = lease();
        // There is one code per user and purpose: a new one overwrites the old and starts again at
        // 0 attempts. The daily count in code_failures is a separate table and is not reset by
        // this.
        exec(*c,
             "INSERT INTO codes (user_id, purpose, code_hash, expires_at, sent_at, attempts)"
             " VALUES ($1, $2, $3, $4, $5, 0) ON CONFLICT (user_id, purpose) DO UPDATE SET"
             " code_hash = excluded.code_hash, expires_at = excluded.expires_at,"
             " sent_at = excluded.sent_at, attempts = 0",
             {userId, int(purpose), code.codeHash, code.expiresAt, code.sentAt});
    }
    std::optional<CodeRow> findCode(int64_t userId, CodePurpose purpose) override
    {
        auto c = lease();
        const Result r = exec(*c,
                              "SELECT code_hash, expires_at, sent_at, attempts FROM codes"
                              " WHERE user_id = $1 AND purpose = $2",
                              {userId, int(purpose)});
        if (r.rows() == 0) return std::nullopt;
        return CodeRow{r.text(0, 0), r.integer(0, 1), r.integer(0, 2), static_cast<int>(r.integer(0, 3))};
    }
    // Returns the number of attempts including this one, or 0 when there is no code. Increment and
    // read are one statement, so two simultaneous attempts on a fresh code get 1 and 2 rather than
    // both 1.
    int countCodeAttempt(int64_t userId, CodePurpose purpose) override
    {
        auto c = lease();
        const Result r = exec(*c,
                              "UPDATE codes SET attempts = attempts + 1 WHERE user_id = $1 AND purpose = $2"
                              " RETURNING attempts",
                              {userId, int(purpose)});
        return r.rows() ? static_cast<int>(r.integer(0, 0)) : 0;
    }
    int recordCodeFailure(int64_t userId, CodePurpose purpose, int64_t day) override
    {
        auto c = lease();
        // The first failure of a day inserts 1, the next conflicts and returns 2. The CTE runs
        // although nothing reads from it, and clears the user's rows of earlier days for all
        // purposes; it cannot touch the row being written, whose day equals $3.
        const Result r =
            exec(*c,
                 "WITH old AS (DELETE FROM code_failures WHERE user_id = $1 AND day < $3)"
                 " INSERT INTO code_failures (user_id, purpose, day, failures) VALUES ($1, $2, $3, 1)"
                 " ON CONFLICT (user_id, purpose, day) DO UPDATE SET"
                 " failures = code_failures.failures + 1 RETURNING failures",
                 {userId, int(purpose), day});
        return r.rows() ? static_cast<int>(r.integer(0, 0)) : 0;
    }
    int codeFailures(int64_t userId, CodePurpose purpose, int64_t day) override
    {
        auto c = lease();
        const Result r =
            exec(*c, "SELECT failures FROM code_failures WHERE user_id = $1 AND purpose = $2 AND day = $3",
                 {userId, int(purpose), day});
        return r.rows() ? static_cast<int>(r.integer(0, 0)) : 0;
    }
    void deleteCode(int64_t userId, CodePurpose purpose) override
    {
        auto c = lease();
        exec(*c, "DELETE FROM codes WHERE user_id = $1 AND purpose = $2", {userId, int(purpose)});
    }
    void addToken(const std::string& tokenHash, int64_t userId, int64_t now) override
    {
        auto c = lease();
        // Signing in also clears this user's expired tokens, so they do not pile up. The new token
        // counts as used at `now`, otherwise it would start out as expired.
        exec(*c,
             "WITH old AS (DELETE FROM tokens WHERE user_id = $2 AND last_used_at < $4)"
             " INSERT INTO tokens (token_hash, user_id, created_at, last_used_at) VALUES ($1, $2, $3, $3)",
             {tokenHash, userId, now, now - m_tokenIdleSeconds});
    }
    std::optional<int64_t> userOfToken(const std::string& tokenHash, int64_t now) override
    {
        auto c = lease();
        // Expiry is decided at read time, whether or not the old row has been deleted. With now =
        // 1,000,000 and an idle limit of 100,000 seconds, a token last used at 900,000 is still
        // accepted and one at 899,999 is not.
        const Result r =
            exec(*c, "SELECT user_id, last_used_at FROM tokens WHERE token_hash = $1 AND last_used_at >= $2",
                 {tokenHash, now - m_tokenIdleSeconds});
        if (r.rows() == 0) return std::nullopt;
        touch(*c, tokenHash, r.integer(0, 1), now);
        return r.integer(0, 0);
    }
    // Sets the password, ends the user's other sign-ins and removes the reset code in one
    // transaction, so an old token or code cannot outlive the old password. `verify` also marks
    // the address as verified.
    void replacePassword(int64_t userId, const std::string& passwordHash, const std::string& keepTokenHash,
                         bool verify) override
    {
        auto c = lease();
        Transaction tx(*c);
        exec(*c,
             verify ? "UPDATE users SET password_hash = $1, verified = TRUE WHERE id = $2"
                    : "UPDATE users SET password_hash = $1 WHERE id = $2",
             {passwordHash, userId});
        // The token with this hash survives; a hash that matches none of the user's tokens removes
        // them all.
        exec(*c, "DELETE FROM tokens WHERE user_id = $1 AND token_hash <> $2", {userId, keepTokenHash});
        exec(*c, "DELETE FROM codes WHERE user_id = $1 AND purpose = $2", {userId, int(CodePurpose::Reset)});
        tx.commit();
    }
    std::vector<StoredAccount> listAccounts(int64_t userId) override
    {
        auto c = lease();
        // An update through upsertAccount() leaves `seq` alone, so an account keeps its place in
        // the list when its content changes.
        const Result r =
            exec(*c, "SELECT account_id, sealed FROM accounts WHERE user_id = $1 ORDER BY seq", {userId});
        std::vector<StoredAccount> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back({r.text(i, 0), r.text(i, 1)});
        return out;
    }
    // Applies no limits on count or size; upsertAccountOfToken() is the variant that does.
    void upsertAccount(int64_t userId, const StoredAccount& account, int64_t now) override
    {
        auto c = lease();
        exec(*c,
             "INSERT INTO accounts (user_id, account_id, sealed, updated_at) VALUES ($1, $2, $3, $4)"
             " ON CONFLICT (user_id, account_id) DO UPDATE SET sealed = excluded.sealed,"
             " updated_at = excluded.updated_at",
             {userId, account.id, account.sealed, now});
    }
    bool deleteAccount(int64_t userId, const std::string& accountId) override
    {
        auto c = lease();
        return exec(*c, "DELETE FROM accounts WHERE user_id = $1 AND account_id = $2", {userId, accountId})
                   .affected() > 0;
    }
    int64_t countAccounts(int64_t userId) override
    {
        auto c = lease();
        return exec(*c, "SELECT COUNT(*) FROM accounts WHERE user_id = $1", {userId}).integer(0, 0);
    }
    // One statement each: the token lookup and the work in one round trip.
    std::optional<std::vector<StoredAccount>> listAccountsOfToken(const std::string& tokenHash,
                                                                  int64_t now) override
    {
        auto c = lease();
        // The left join keeps the token's row even without accounts. No row therefore means an
        // unknown or expired token (nullopt), while one row with a NULL account_id means a valid
        // token with an empty list.
        const Result r = exec(*c,
                              "SELECT a.account_id, a.sealed, t.last_used_at FROM tokens t"
                              " LEFT JOIN accounts a ON a.user_id = t.user_id"
                              " WHERE t.token_hash = $1 AND t.last_used_at >= $2 ORDER BY a.seq",
                              {tokenHash, now - m_tokenIdleSeconds});
        if (r.rows() == 0) return std::nullopt;
        std::vector<StoredAccount> out;
        for (int i = 0; i < r.rows(); ++i)
            if (!r.isNull(i, 0)) out.push_back({r.text(i, 0), r.text(i, 1)});
        // last_used_at is the token's own column and the same in all rows, so the first row is
        // enough.
        touch(*c, tokenHash, r.integer(0, 2), now);
        return out;
    }
    std::optional<UpsertOutcome> upsertAccountOfToken(const std::string& tokenHash,
                                                      const StoredAccount& account, int64_t now,
                                                      int64_t maxAccounts, int64_t maxBytes) override
    {
        auto c = lease();
        // The user's row is locked first: uploads of one user run one after the other, so each counts
        // what the one before it stored (a single statement's snapshot would not see it).
        Transaction tx(*c);
        const Result u = exec(*c,
                              "SELECT u.id, t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id"
                              " WHERE t.token_hash = $1 AND t.last_used_at >= $2 FOR NO KEY UPDATE OF u",
                              {tokenHash, now - m_tokenIdleSeconds});
        // Leaving here lets the Transaction roll back; nothing has been written yet.
        if (u.rows() == 0) return std::nullopt;
        const int64_t user = u.integer(0, 0);
        // Runs on the same connection, so the recorded use is part of this transaction and is kept
        // even if the account is refused below.
        touch(*c, tokenHash, u.integer(0, 1), now);
        // `o` counts the user's other accounts, leaving out the one being stored, so replacing is
        // allowed at the limit. With maxAccounts = 3 and three stored, replacing one sees n = 2
        // and passes; a fourth sees n = 3, fails 3 < 3, and `w` stays empty. The size test adds
        // the new text to the others' total and allows exactly maxBytes.
        const Result r =
            exec(*c,
                 "WITH o AS (SELECT COUNT(*) AS n, COALESCE(SUM(length(sealed)), 0) AS bytes FROM accounts"
                 "   WHERE user_id = $1::bigint AND account_id <> $2::text),"
                 " w AS (INSERT INTO accounts (user_id, account_id, sealed, updated_at)"
                 "   SELECT $1::bigint, $2::text, $3::text, $4::bigint FROM o"
                 "   WHERE o.n < $5::bigint AND o.bytes + length($3::text) <= $6::bigint"
                 "   ON CONFLICT (user_id, account_id) DO UPDATE SET sealed = excluded.sealed,"
                 "   updated_at = excluded.updated_at RETURNING 1)"
                 " SELECT (SELECT COUNT(*) FROM w), (SELECT n FROM o)",
                 {user, account.id, account.sealed, now, maxAccounts, maxBytes});
        tx.commit();
        if (r.integer(0, 0) > 0) return UpsertOutcome::Stored;
        // Nothing was stored, so one of the two limits refused it. The count is tested first: when
        // both are exceeded the answer is TooMany.
        return r.integer(0, 1) >= maxAccounts ? UpsertOutcome::TooMany : UpsertOutcome::TooLarge;
    }
    std::optional<bool> deleteAccountOfToken(const std::string& tokenHash, const std::string& accountId,
                                             int64_t now) override
    {
        auto c = lease();
        // The outer SELECT has no FROM and so yields one row in any case. A NULL user_id in it
        // means that the token is unknown or expired; otherwise the second column is 1 or 0,
        // depending on whether the account existed.
        const Result r =
            exec(*c,
                 "WITH u AS (SELECT user_id, last_used_at FROM tokens WHERE token_hash = $1::text"
                 "   AND last_used_at >= $3::bigint),"
                 " d AS (DELETE FROM accounts WHERE user_id = (SELECT user_id FROM u)"
                 "   AND account_id = $2::text RETURNING 1)"
                 " SELECT (SELECT user_id FROM u), (SELECT COUNT(*) FROM d), (SELECT last_used_at FROM u)",
                 {tokenHash, accountId, now - m_tokenIdleSeconds});
        if (r.isNull(0, 0)) return std::nullopt;
        touch(*c, tokenHash, r.integer(0, 2), now);
        return r.integer(0, 1) > 0;
    }
    // Stores the report, then trims the table to its limits in the same transaction. User 0 stands
    // for a report without sign-in.
    void putDevice(int64_t userId, const std::string& installationId, const std::string& reportJson,
                   const std::string& clientAddress, int64_t now, const DeviceLimits& limits) override
    {
        auto c = lease();
        Transaction tx(*c);
        exec(*c,
             "INSERT INTO devices (user_id, installation_id, report, updated_at, client_address)"
             " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (user_id, installation_id) DO UPDATE SET"
             " report = excluded.report, updated_at = excluded.updated_at,"
             " client_address = excluded.client_address",
             {userId, installationId, reportJson, now, clientAddress});
        // Keeps the perInstallation best rows of this installation and deletes the others. The
        // current user sorts first, then the newest: with a limit of 3 and four users, the one
        // with the oldest report among the other three goes. The row just written survives even
        // when time stamps are equal, as long as the limit is at least 1.
        exec(*c,
             "DELETE FROM devices WHERE installation_id = $1::text AND user_id NOT IN (SELECT user_id FROM"
             " devices WHERE installation_id = $1::text ORDER BY user_id = $2::bigint DESC, updated_at DESC"
             " LIMIT $3::bigint)",
             {installationId, userId, limits.perInstallation});
        // Reports without sign-in have a second bound, per client address, in the same manner: the
        // current installation sorts first, so older ones from that address make room.
        if (userId == 0)
            exec(*c,
                 "DELETE FROM devices WHERE user_id = 0 AND client_address = $1::text AND installation_id "
                 "NOT IN"
                 " (SELECT installation_id FROM devices WHERE user_id = 0 AND client_address = $1::text"
                 " ORDER BY installation_id = $2::text DESC, updated_at DESC LIMIT $3::bigint)",
                 {clientAddress, installationId, limits.anonymousPerAddress});
        tx.commit();
    }
    std::optional<std::string> findDevice(int64_t userId, const std::string& installationId) override
    {
        auto c = lease();
        const Result r = exec(*c, "SELECT report FROM devices WHERE user_id = $1 AND installation_id = $2",
                              {userId, installationId});
        if (r.rows() == 0) return std::nullopt;
        return r.text(0, 0);
    }
    std::optional<std::string> keyFingerprint() override
    {
        auto c = lease();
        const Result r = exec(*c, "SELECT value FROM server_meta WHERE name = 'key_fingerprint'");
        if (r.rows() == 0) return std::nullopt;
        return r.text(0, 0);
    }
    std::string claimKeyFingerprint(const std::string& fingerprint) override
    {
        auto c = lease();
        // One statement: the insert of a racing process is either seen or wins.
        exec(*c,
             "INSERT INTO server_meta (name, value) VALUES ('key_fingerprint', $1) ON CONFLICT DO NOTHING",
             {fingerprint});
        // Returns what is stored, which is not necessarily the argument: if another value was
        // there first, the insert did nothing and that value comes back for the caller to compare.
        return exec(*c, "SELECT value FROM server_meta WHERE name = 'key_fingerprint'").text(0, 0);
    }
    std::vector<std::pair<int64_t, std::string>> usersWithNonAsciiEmail() override
    {
        auto c = lease();
        // The class [^ -~] matches any character outside the range from space to tilde, so control
        // characters are found as well as letters beyond ASCII.
        const Result r = exec(*c, "SELECT id, email FROM users WHERE email ~ '[^ -~]' ORDER BY id");
        std::vector<std::pair<int64_t, std::string>> out;
        for (int i = 0; i < r.rows(); ++i)
            out.emplace_back(r.integer(i, 0), r.text(i, 1));
        return out;
    }
    // An address that another user already has violates the unique column and throws DuplicateKey.
    void setUserEmail(int64_t userId, const std::string& email) override
    {
        auto c = lease();
        exec(*c, "UPDATE users SET email = $1 WHERE id = $2", {email, userId});
    }
    // Passes stored reports that begin with "{", that is plain JSON, through `seal` and writes the
    // result back. FOR UPDATE keeps other sessions from changing these rows meanwhile. If `seal`
    // throws, the whole run is rolled back. Returns the number of rows converted.
    int64_t sealClearDeviceReports(const std::function<std::string(const std::string&)>& seal) override
    {
        auto c = lease();
        Transaction tx(*c);
        const Result r =
            exec(*c, "SELECT user_id, installation_id, report FROM devices WHERE report LIKE '{%'"
                     " FOR UPDATE");
        for (int i = 0; i < r.rows(); ++i)
            exec(*c, "UPDATE devices SET report = $3 WHERE user_id = $1 AND installation_id = $2",
                 {r.integer(i, 0), r.text(i, 1), seal(r.text(i, 2))});
        tx.commit();
        return r.rows();
    }
    std::vector<UserSummary> listUsers() override
    {
        auto c = lease();
        // The counts come from subqueries rather than joins: joining both tables would multiply
        // the rows, so 2 accounts and 3 tokens would count as 6.
        const Result r =
            exec(*c, "SELECT u.id, u.email, u.verified, u.created_at,"
                     " (SELECT COUNT(*) FROM accounts a WHERE a.user_id = u.id),"
                     " (SELECT COUNT(*) FROM tokens t WHERE t.user_id = u.id) FROM users u ORDER BY u.id");
        std::vector<UserSummary> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2) == "t", r.integer(i, 3),
                           r.integer(i, 4), r.integer(i, 5)});
        return out;
    }
    bool deleteUser(int64_t userId) override
    {
        auto c = lease();
        Transaction tx(*c);
        // Device reports hold no foreign key (reports without sign-in have user 0): removed by hand.
        exec(*c, "DELETE FROM devices WHERE user_id = $1", {userId});
        // The foreign keys remove the user's codes, tokens, accounts and code failures with this
        // row. The result is false when there was no such user.
        const bool deleted = exec(*c, "DELETE FROM users WHERE id = $1", {userId}).affected() > 0;
        tx.commit();
        return deleted;
    }
    int64_t revokeTokens(int64_t userId) override
    {
        auto c = lease();
        return exec(*c, "DELETE FROM tokens WHERE user_id = $1", {userId}).affected();
    }
    Counts counts() override
    {
        auto c = lease();
        // All five numbers come from one statement and hence one snapshot, so they fit together.
        // Their order is that of the fields of Counts.
        const Result r =
            exec(*c, "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM users WHERE verified),"
                     " (SELECT COUNT(*) FROM tokens), (SELECT COUNT(*) FROM accounts),"
                     " (SELECT COUNT(*) FROM devices)");
        return {r.integer(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3), r.integer(0, 4)};
    }
    // Bounded to a second in all: the health check answers promptly even when the database does not.
    // A write, so that a database that can only read (a full disk, a read-only standby) fails it.
    void ping() override
    {
        // A positive wait replaces the pool's usual one, so a probe gives up after 300 ms when all
        // connections are in use.
        auto c = lease(std::chrono::milliseconds(300));
        exec(*c,
             "INSERT INTO server_meta (name, value) VALUES ('health_probe', now()::text)"
             " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
             {}, 700);
    }
    int schemaVersion() override
    {
        auto c = lease();
        return static_cast<int>(
            exec(*c, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations").integer(0, 0));
    }

private:
    // Records the token's use when the last one is a day old or more (one write a day per token).
    void touch(PgConn& c, const std::string& tokenHash, int64_t lastUsed, int64_t now)
    {
        // A recent use ends here without a write. The condition in the UPDATE repeats the check on
        // the stored value, so a process with an older clock reading cannot move last_used_at
        // backwards.
        if (lastUsed > now - kTokenTouchSeconds) return;
        exec(c, "UPDATE tokens SET last_used_at = $2 WHERE token_hash = $1 AND last_used_at < $2",
             {tokenHash, now});
    }

    // Takes a connection out of the pool and makes it ready for use; a zero wait means the
    // repository's time-out. If connecting fails, the lease still returns the object to the pool
    // with a null handle, so the pool does not shrink and the next caller tries to connect again.
    Pool<PgConn>::Lease lease(std::chrono::milliseconds wait = {})
    {
        auto c = m_pool.take(wait.count() > 0 ? wait : std::chrono::milliseconds(m_timeoutMs));
        if (!c) throw DatabaseError("postgresql: every connection is busy");
        (*c)->statementsSinceLease = 0;
        // An idle session has nothing to read unless the server ended it (a restart sends a last message
        // and closes): such a session is opened again before it is used.
        if ((*c)->conn && PQstatus((*c)->conn) == CONNECTION_OK) {
            pollfd p{PQsocket((*c)->conn), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) (*c)->drop();
        }
        // A dropped session, or a restarted database server: a new session without the prepared statements.
        if (!(*c)->conn || PQstatus((*c)->conn) != CONNECTION_OK) {
            // PQfinish accepts null, so this covers both a dropped session and one whose status
            // has gone bad.
            PQfinish((*c)->conn);
            (*c)->conn = nullptr;
            (*c)->connect();
        }
        // Moves the lease out of the optional; the one left behind is empty and gives nothing
        // back.
        return std::move(*c);
    }

    // Runs while m_pool is being initialised, so it is static and gets its settings as arguments.
    static std::vector<std::unique_ptr<PgConn>> open(const std::string& url, int poolSize, int timeoutSeconds)
    {
        std::vector<std::unique_ptr<PgConn>> conns;
        conns.push_back(std::make_unique<PgConn>(url, timeoutSeconds));
        // The schema is brought up to date on the first connection before the others are opened.
        // If that fails, the constructor throws and no repository exists.
        migrate(*conns.front());
        // The first connection is already there, so a pool size of 4 adds three more; 0 or a
        // negative size still gives one.
        for (int i = 1; i < std::max(1, poolSize); ++i)
            conns.push_back(std::make_unique<PgConn>(url, timeoutSeconds));
        return conns;
    }

    Pool<PgConn> m_pool;
    int m_timeoutMs;
};

} // namespace

// Connects and migrates before it returns, so an unreachable database or a schema that is too new
// shows up here as an exception.
std::unique_ptr<Repository> openPostgresRepository(const std::string& url, int poolSize, int timeoutSeconds)
{
    return std::make_unique<PostgresRepository>(url, poolSize, timeoutSeconds);
}

} // namespace quillo::server
