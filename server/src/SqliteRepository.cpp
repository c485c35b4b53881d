// The embedded engine: one SQLite file in WAL mode, a small pool of connections (readers run beside the
// one writer; writers wait on each other through the busy time-out).
#include "Pool.h"
#include "Repository.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace quillo::server {

namespace {

// The message is copied out of the connection while the error is built, so build it before closing
// the handle or making another call on it. A null handle, which SQLite leaves when it cannot even
// allocate one, gives "cannot open".
struct SqliteError : DatabaseError
{
    SqliteError(sqlite3* db, const std::string& what)
        : DatabaseError("sqlite: " + what + ": " + (db ? sqlite3_errmsg(db) : "cannot open"))
    {
    }
};

// One connection and the statements prepared on it. It is opened without SQLite's own locking
// (NOMUTEX), so only one thread at a time may use it; pool users take one for the length of a
// call, and the group writer keeps one to itself.
class Db
{
public:
    explicit Db(const std::string& path)
    {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            // SQLite normally hands back a handle even when opening fails. The error has to read
            // its message before the close, and the close is still needed to free it.
            SqliteError error(m_db, "open " + path);
            sqlite3_close(m_db);
            throw error;
        }
        // A writer waits for another (this process's group writer or another process's) in steps of a
        // millisecond, for about ten seconds: SQLite's own time-out sleeps up to 100 ms a step, which alone
        // puts a tenth of a second into a sync request whenever two processes share the file.
        sqlite3_busy_handler(
            m_db,
            [](void*, int tries) {
                // `tries` counts the earlier calls for the same lock, so the wait ends after
                // 10,000 sleeps of 1 ms. Returning 0 makes the blocked call fail as busy, which
                // the callers see as a DatabaseError.
                if (tries >= 10'000) return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            nullptr);
        exec("PRAGMA journal_mode=WAL");
        // Every commit reaches the disk before it is acknowledged: with NORMAL, an operating system crash
        // or power loss may take back the last commits the clients were told succeeded.
        exec("PRAGMA synchronous=FULL");
        // SQLite keeps this setting per connection and normally leaves it off. Without it, ON
        // DELETE CASCADE would do nothing and deleteUser would leave tokens, codes and accounts
        // behind.
        exec("PRAGMA foreign_keys=ON");
    }
    ~Db()
    {
        // Statements go before the connection: sqlite3_close refuses to close while one is not
        // finalized.
        for (auto& [sql, stmt] : m_cache)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs every statement in the text, which the migrations rely on. A constraint failure comes
    // out as a plain DatabaseError here, not as the DuplicateKey that Stmt::step throws.
    void exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            // Copied first, because the message belongs to SQLite and is freed before the throw.
            std::string text = message ? message : "error";
            sqlite3_free(message);
            throw DatabaseError(std::string("sqlite: ") + text);
        }
    }

    // Returns the connection's one statement for this SQL text, compiled on first use and cleared
    // of old bindings after that. Two live Stmt objects with the same text on one Db would
    // therefore share and reset the same statement. Entries stay until the connection closes, so
    // pass fixed texts and bind the values.
    sqlite3_stmt* prepare(const char* sql)
    {
        auto it = m_cache.find(sql);
        if (it != m_cache.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        // Only the first statement of the text is compiled; texts with several go through exec.
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw SqliteError(m_db, "prepare");
        m_cache.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* handle() { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_cache;
};

// One statement run: binds in order, steps, reads columns.
class Stmt
{
public:
    Stmt(Db& db, const char* sql) : m_db(db), m_stmt(db.prepare(sql)) {}
    // The statement stays in the cache, so it is reset rather than finalized. The reset also ends
    // a read left halfway, as after a single step() of a SELECT, which would otherwise keep its
    // snapshot open on a connection that goes back to the pool.
    ~Stmt() { sqlite3_reset(m_stmt); }

    Stmt& bind(int64_t v)
    {
        // SQLite numbers parameters from 1, so the index is raised before use. The order of the
        // bind calls must match the order of the question marks.
        sqlite3_bind_int64(m_stmt, ++m_index, v);
        return *this;
    }
    Stmt& bind(const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string need not outlive
        // this call. The length is passed explicitly, so a zero byte does not cut the value short.
        sqlite3_bind_text(m_stmt, ++m_index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step()
    {
        // Once this has returned false, a further call starts the statement again from the
        // beginning; SQLite resets a finished statement by itself.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // This result code covers every kind of constraint, so a missing parent row (foreign key)
        // or a NULL in a NOT NULL column also arrives as DuplicateKey.
        if (rc == SQLITE_CONSTRAINT) throw DuplicateKey("duplicate key");
        throw SqliteError(m_db.handle(), "step");
    }
    // Steps to the end and drops any rows. A writing statement outside a transaction commits when
    // it finishes, so a failed commit is thrown from here.
    void run()
    {
        while (step()) {
        }
    }
    // Columns count from 0, unlike parameters; a NULL reads as 0.
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string text(int col)
    {
        // The text is fetched before its byte count, since fetching may convert the value and
        // change its length. NULL becomes an empty string, so callers cannot tell the two apart.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, sqlite3_column_bytes(m_stmt, col)) : std::string();
    }
    // Rows changed by the latest INSERT, UPDATE or DELETE on this connection, without those
    // removed by a cascade. Read it before anything else writes on the same connection.
    int changes() { return sqlite3_changes(m_db.handle()); }

private:
    Db& m_db;
    sqlite3_stmt* m_stmt;
    int m_index = 0;
};

// Rolls back unless committed: a failure inside never leaves half a change.
class Transaction
{
public:
    // IMMEDIATE takes the write lock at once, waiting through the busy handler. A transaction that
    // began as a reader could find its snapshot outdated at its first write and fail without any
    // wait.
    explicit Transaction(Db& db) : m_db(db) { m_db.exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Calls SQLite directly and ignores the result, because exec throws and a destructor may
        // be running during another exception.
        if (!m_done) sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        // The flag is set only after COMMIT succeeded, so a commit that throws is still rolled
        // back by the destructor.
        m_db.exec("COMMIT");
        m_done = true;
    }

private:
    Db& m_db;
    bool m_done = false;
};

// Runs the writes of the sync requests on one connection of its own, as many as are waiting in one
// transaction with one sync of the log (each in a savepoint, so one that fails takes only its own change
// back), and answers each caller once that commit is on the disk. With every commit synced, a disk that
// syncs in a few milliseconds would otherwise cap the writes at a few hundred a second.
class GroupWriter
{
public:
    // The connection must be handed over ready for use, with its schema in place: the thread
    // starts here and from then on is the only one to touch it.
    explicit GroupWriter(std::unique_ptr<Db> db) : m_db(std::move(db)), m_thread([this] { loop(); }) {}
    // Jobs already queued are still run and answered, because loop() leaves only when the queue is
    // empty. No caller may start a new run() once destruction has begun.
    ~GroupWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;

    // Runs `job` inside the next batch; returns once the batch is committed, or throws what the job or
    // the commit threw.
    void run(const std::function<void(Db&)>& job)
    {
        // The job lives on the caller's stack and the queue holds only its address. That holds up
        // because run() does not return before `finished` is set, and the writer thread leaves the
        // job alone after that.
        Job mine{&job, nullptr, false};
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(&mine);
        }
        m_wake.notify_all();
        std::unique_lock lock(m_mutex);
        // One wake-up reaches the callers of all batches, so each checks its own flag. Seeing it
        // under the mutex also makes the error written by the writer thread visible here.
        m_done.wait(lock, [&] { return mine.finished; });
        if (mine.error) std::rethrow_exception(mine.error);
    }

private:
    // While a batch runs, the writer thread uses `work` and `error` without the mutex; `finished`
    // is read and written only under it.
    struct Job
    {
        const std::function<void(Db&)>* work;
        std::exception_ptr error;
        bool finished;
    };
    // Bounds how long one transaction holds the write lock. With 600 jobs waiting and no more
    // arriving, the batches are 256, 256 and 88.
    static constexpr size_t kMaxBatch = 256;

    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // There is no delay to collect jobs: a lone job runs at once, and whatever arrives
            // while a batch is being committed forms the next one.
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return; // stopping, and nothing left
            const size_t n = std::min(m_queue.size(), kMaxBatch);
            std::vector<Job*> batch(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
            // Released for the database work, so callers can queue meanwhile instead of waiting
            // for the disk.
            lock.unlock();
            runBatch(batch);
            lock.lock();
            // Set under the mutex, so a caller cannot miss the wake-up between checking its flag
            // and going to sleep. Once the lock is released the jobs may be gone, and the pointers
            // in `batch` must not be used again.
            for (Job* j : batch)
                j->finished = true;
            m_done.notify_all();
        }
    }

    // Leaves each job either committed or with an error set, and lets no job's exception reach the
    // thread. If the second of three jobs throws, the first and third are still committed; if
    // COMMIT then fails, those two get the commit's error and the second keeps its own.
    void runBatch(const std::vector<Job*>& batch)
    {
        try {
            m_db->exec("BEGIN IMMEDIATE");
            for (Job* j : batch) {
                // The name can be reused for each job because the savepoint is released before the
                // next one starts.
                m_db->exec("SAVEPOINT job");
                try {
                    (*j->work)(*m_db);
                } catch (...) {
                    j->error = std::current_exception();
                    // Rolling back to a savepoint leaves it in place, so the RELEASE below is
                    // needed on this path too. If SQLite has already dropped the whole
                    // transaction, this statement throws and the outer handler fails the batch.
                    m_db->exec("ROLLBACK TO job");
                }
                m_db->exec("RELEASE job");
            }
            m_db->exec("COMMIT");
        } catch (...) {
            // Nothing of the batch is kept: every job that had not failed on its own fails with this.
            sqlite3_exec(m_db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            for (Job* j : batch)
                if (!j->error) j->error = std::current_exception();
        }
    }

    // Touched only by the writer thread until that has been joined.
    std::unique_ptr<Db> m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Job*> m_queue;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the members above exist
};

// Versioned schema; a version is applied once, in its own transaction, and never edited afterwards.
const char* const kMigrations[] = {
    // 1: users, codes, tokens, accounts, device reports
    "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,"
    " verified INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
    "CREATE TABLE codes (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, purpose INTEGER "
    "NOT NULL,"
    " code_hash TEXT NOT NULL, expires_at INTEGER NOT NULL, sent_at INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, purpose));"
    "CREATE TABLE tokens (token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX tokens_by_user ON tokens(user_id);"
    "CREATE TABLE accounts (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, account_id TEXT NOT NULL,"
    " sealed TEXT NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (user_id, account_id));"
    "CREATE TABLE devices (user_id INTEGER NOT NULL, installation_id TEXT NOT NULL, report TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL, PRIMARY KEY (user_id, installation_id));",
    // 2: facts about the database itself (the server key's fingerprint)
    "CREATE TABLE server_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 3: device reports know the client address they came from (reports without sign-in are bounded
    // per address)
    "ALTER TABLE devices ADD COLUMN client_address TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX devices_by_installation ON devices(installation_id);"
    "CREATE INDEX devices_anonymous_by_address ON devices(client_address) WHERE user_id = 0;",
    // 4: wrong codes per user, purpose and day, kept across restarts (the daily cap)
    "CREATE TABLE code_failures (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " purpose INTEGER NOT NULL, day INTEGER NOT NULL, failures INTEGER NOT NULL,"
    " PRIMARY KEY (user_id, purpose, day));",
    // 5: a token's last use (tokens unused for long expire); tokens from before count as used now
    "ALTER TABLE tokens ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0;"
    "UPDATE tokens SET last_used_at = CAST(strftime('%s', 'now') AS INTEGER);",
};

// Wall-clock time for the migration records and the name of a database set aside; the repository
// methods get their `now` from the caller.
int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Brings the schema up to the last entry of kMigrations. Version v is entry v - 1: a database at 3
// with 5 known runs entries 3 and 4 of the array. New versions go at the end, as the position is
// the number.
void migrate(Db& db)
{
    db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
            "NOT NULL)");
    // One transaction covers reading the version and applying all that is pending, so a failure
    // leaves the database at its old version. A second process starting at the same time waits
    // here and then finds the work done.
    Transaction tx(db);
    int64_t current = 0;
    {
        // The block ends this query before the schema is changed under it. An empty table gives 0,
        // a new database.
        Stmt q(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (q.step()) current = q.integer(0);
    }
    const int64_t known = static_cast<int64_t>(std::size(kMigrations));
    // A later schema may hold data this program would misread, so it stops before changing
    // anything.
    if (current > known) throw std::runtime_error("the database has a newer schema than this program knows");
    for (int64_t v = current + 1; v <= known; ++v) {
        // An entry holds several statements, so it needs exec; a Stmt would compile only the
        // first.
        db.exec(kMigrations[v - 1]);
        Stmt(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
            .bind(v)
            .bind(nowSeconds())
            .run();
    }
    tx.commit();
}

// Expects the columns id, email, password_hash, verified in exactly this order; both queries that
// use it must keep to it.
std::optional<UserRow> readUser(Stmt& q)
{
    if (!q.step()) return std::nullopt;
    return UserRow{q.integer(0), q.text(1), q.text(2), q.integer(3) != 0};
}

// Most methods take a pooled connection for the length of the call. The connection is declared
// before its Stmt and Transaction, so they are reset or rolled back before it is returned. The two
// writes made for a token go through m_writer instead and share commits.
class SqliteRepository final : public Repository
{
public:
    // The order matters: open() migrates the schema before the writer's connection exists. The
    // writer's connection comes on top of the pool's, so a poolSize of 4 opens five.
    SqliteRepository(const std::string& path, int poolSize)
        : m_pool(open(path, poolSize)), m_writer(std::make_unique<Db>(path))
    {
    }

    std::optional<UserRow> findUser(const std::string& email) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT id, email, password_hash, verified FROM users WHERE email = ?");
        q.bind(email);
        return readUser(q);
    }
    std::optional<UserRow> findUserById(int64_t id) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT id, email, password_hash, verified FROM users WHERE id = ?");
        q.bind(id);
        return readUser(q);
    }
    // The address must already be in its stored form. The UNIQUE column decides between two
    // registrations at once: the later one gets DuplicateKey, with no check beforehand.
    int64_t createUser(const std::string& email, const std::string& passwordHash, int64_t now) override
    {
        auto db = m_pool.take();
        Stmt(*db, "INSERT INTO users (email, password_hash, verified, created_at) VALUES (?, ?, 0, ?)")
            .bind(email)
            .bind(passwordHash)
            .bind(now)
            .run();
        // SQLite keeps this value per connection, and the connection is still held, so it is the
        // id of the row just inserted.
        return sqlite3_last_insert_rowid(db->handle());
    }
    void setPassword(int64_t userId, const std::string& passwordHash) override
    {
        auto db = m_pool.take();
        Stmt(*db, "UPDATE users SET password_hash = ? WHERE id = ?").bind(passwordHash).bind(userId).run();
    }
    void markVerified(int64_t userId) override
    {
        auto db = m_pool.take();
        // The flag and the removal of the used code go together, so a failure cannot leave a
        // verified user with a live verification code. A reset code is left alone.
        Transaction tx(*db);
        Stmt(*db, "UPDATE users SET verified = 1 WHERE id = ?").bind(userId).run();
        Stmt(*db, "DELETE FROM codes WHERE user_id = ? AND purpose = ?")
            .bind(userId)
            .bind(int64_t(CodePurpose::Verify))
            .run();
        tx.commit();
    }
    void putCode(int64_t userId, CodePurpose purpose, const CodeRow& code) override
    {
        auto db = m_pool.take();
        // A user has at most one code per purpose. A new one replaces the old and starts again at
        // 0 attempts, whatever code.attempts says; the daily count in code_failures is not
        // touched.
        Stmt(*db, "INSERT INTO codes (user_id, purpose, code_hash, expires_at, sent_at, attempts)"
                  " VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT (user_id, purpose) DO UPDATE SET"
                  " code_hash = excluded.code_hash, expires_at = excluded.expires_at,"
                  " sent_at = excluded.sent_at, attempts = 0")
            .bind(userId)
            .bind(int64_t(purpose))
            .bind(code.codeHash)
            .bind(code.expiresAt)
            .bind(code.sentAt)
            .run();
    }
    std::optional<CodeRow> findCode(int64_t userId, CodePurpose purpose) override
    {
        auto db = m_pool.take();
        Stmt q(
            *db,
            "SELECT code_hash, expires_at, sent_at, attempts FROM codes WHERE user_id = ? AND purpose = ?");
        q.bind(userId).bind(int64_t(purpose));
        if (!q.step()) return std::nullopt;
        return CodeRow{q.text(0), q.integer(1), q.integer(2), static_cast<int>(q.integer(3))};
    }
    // Counts and reads in one statement, so two guesses at the same moment get different numbers,
    // such as 3 and 4, and neither is lost. Returns 0 when no code is stored.
    int countCodeAttempt(int64_t userId, CodePurpose purpose) override
    {
        auto db = m_pool.take();
        Stmt q(
            *db,
            "UPDATE codes SET attempts = attempts + 1 WHERE user_id = ? AND purpose = ? RETURNING attempts");
        q.bind(userId).bind(int64_t(purpose));
        const int attempts = q.step() ? static_cast<int>(q.integer(0)) : 0;
        // Runs the statement to its end, so the update is committed, or its failure thrown, before
        // the count is returned.
        q.run();
        return attempts;
    }
    // Returns the count including this failure: the first of a day gives 1, the next 2. Unlike the
    // attempts in `codes`, it survives a new code being issued.
    int recordCodeFailure(int64_t userId, CodePurpose purpose, int64_t day) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        // Drops the user's rows of earlier days for every purpose, so the table does not grow with
        // time.
        Stmt(*db, "DELETE FROM code_failures WHERE user_id = ? AND day < ?").bind(userId).bind(day).run();
        int failures = 0;
        {
            Stmt q(*db, "INSERT INTO code_failures (user_id, purpose, day, failures) VALUES (?, ?, ?, 1)"
                        " ON CONFLICT (user_id, purpose, day) DO UPDATE SET failures = failures + 1"
                        " RETURNING failures");
            q.bind(userId).bind(int64_t(purpose)).bind(day);
            if (q.step()) failures = static_cast<int>(q.integer(0));
            // A writing statement that has not finished would make the COMMIT below fail, so the
            // returned row is stepped past first.
            q.run();
        }
        tx.commit();
        return failures;
    }
    // Only the exact day counts; rows left from earlier days are ignored, and no row means 0.
    int codeFailures(int64_t userId, CodePurpose purpose, int64_t day) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT failures FROM code_failures WHERE user_id = ? AND purpose = ? AND day = ?");
        q.bind(userId).bind(int64_t(purpose)).bind(day);
        return q.step() ? static_cast<int>(q.integer(0)) : 0;
    }
    void deleteCode(int64_t userId, CodePurpose purpose) override
    {
        auto db = m_pool.take();
        Stmt(*db, "DELETE FROM codes WHERE user_id = ? AND purpose = ?")
            .bind(userId)
            .bind(int64_t(purpose))
            .run();
    }
    void addToken(const std::string& tokenHash, int64_t userId, int64_t now) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        // Each new sign-in clears the same user's expired tokens. The limit matches the one in
        // tokenUser: with an idle time of 100 and now at 1000, a token last used at 899 goes and
        // one at 900 stays.
        Stmt(*db, "DELETE FROM tokens WHERE user_id = ? AND last_used_at < ?")
            .bind(userId)
            .bind(now - m_tokenIdleSeconds)
            .run();
        Stmt(*db, "INSERT INTO tokens (token_hash, user_id, created_at, last_used_at) VALUES (?, ?, ?, ?)")
            .bind(tokenHash)
            .bind(userId)
            .bind(now)
            .bind(now)
            .run();
        tx.commit();
    }
    // Mostly a read, but it can write the token's last use, so it may wait for the write lock and
    // throw like any other write.
    std::optional<int64_t> userOfToken(const std::string& tokenHash, int64_t now) override
    {
        auto db = m_pool.take();
        return tokenUser(*db, tokenHash, now);
    }
    // Changes the password, ends the user's other sessions and uses up the reset code as one step,
    // so no old token outlives the new password. A `keepTokenHash` that matches none of the user's
    // tokens removes them all. With `verify` false the verified flag stays as it was.
    void replacePassword(int64_t userId, const std::string& passwordHash, const std::string& keepTokenHash,
                         bool verify) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        Stmt(*db, verify ? "UPDATE users SET password_hash = ?, verified = 1 WHERE id = ?"
                         : "UPDATE users SET password_hash = ? WHERE id = ?")
            .bind(passwordHash)
            .bind(userId)
            .run();
        Stmt(*db, "DELETE FROM tokens WHERE user_id = ? AND token_hash <> ?")
            .bind(userId)
            .bind(keepTokenHash)
            .run();
        Stmt(*db, "DELETE FROM codes WHERE user_id = ? AND purpose = ?")
            .bind(userId)
            .bind(int64_t(CodePurpose::Reset))
            .run();
        tx.commit();
    }
    std::vector<StoredAccount> listAccounts(int64_t userId) override
    {
        auto db = m_pool.take();
        // An update keeps the row's seq, so a changed account keeps its place and new ones come
        // last.
        Stmt q(*db, "SELECT account_id, sealed FROM accounts WHERE user_id = ? ORDER BY seq");
        q.bind(userId);
        std::vector<StoredAccount> out;
        while (q.step())
            out.push_back({q.text(0), q.text(1)});
        return out;
    }
    // Applies no limits and looks at no token; upsertAccountOfToken does both.
    void upsertAccount(int64_t userId, const StoredAccount& account, int64_t now) override
    {
        auto db = m_pool.take();
        Stmt(*db, "INSERT INTO accounts (user_id, account_id, sealed, updated_at) VALUES (?, ?, ?, ?)"
                  " ON CONFLICT (user_id, account_id) DO UPDATE SET sealed = excluded.sealed,"
                  " updated_at = excluded.updated_at")
            .bind(userId)
            .bind(account.id)
            .bind(account.sealed)
            .bind(now)
            .run();
    }
    bool deleteAccount(int64_t userId, const std::string& accountId) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "DELETE FROM accounts WHERE user_id = ? AND account_id = ?");
        q.bind(userId).bind(accountId).run();
        return q.changes() > 0;
    }
    int64_t countAccounts(int64_t userId) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT COUNT(*) FROM accounts WHERE user_id = ?");
        q.bind(userId);
        return q.step() ? q.integer(0) : 0;
    }
    // Token check, limits and write run as one job inside the writer's transaction, so two
    // requests cannot both take the last free place. Nothing is returned when the token is unknown
    // or idle too long. A refusal by the limits is an outcome, not an exception, so a new last use
    // of the token is still kept.
    std::optional<UpsertOutcome> upsertAccountOfToken(const std::string& tokenHash,
                                                      const StoredAccount& account, int64_t now,
                                                      int64_t maxAccounts, int64_t maxBytes) override
    {
        std::optional<UpsertOutcome> outcome;
        m_writer.run([&](Db& db) {
            const auto found = tokenUser(db, tokenHash, now);
            if (!found) return;
            const int64_t user = *found;
            int64_t others = 0, otherBytes = 0;
            bool known = false;
            {
                // The comparison yields 0 or 1, so its sum tells whether the account exists
                // already. The sums are NULL for a user without accounts, hence COALESCE.
                Stmt q(db, "SELECT COUNT(*), COALESCE(SUM(account_id = ?), 0),"
                           " COALESCE(SUM(CASE WHEN account_id = ? THEN 0 ELSE LENGTH(sealed) END), 0)"
                           " FROM accounts WHERE user_id = ?");
                q.bind(account.id).bind(account.id).bind(user);
                if (q.step()) {
                    known = q.integer(1) > 0;
                    // The account being replaced does not count against the limits. With a maximum
                    // of 3 and three stored, updating one gives 2 + 1 and passes, while a fourth
                    // gives 3 + 1 and is refused.
                    others = q.integer(0) - (known ? 1 : 0);
                    otherBytes = q.integer(2);
                }
            }
            if (others + 1 > maxAccounts) {
                outcome = UpsertOutcome::TooMany;
            } else if (otherBytes + static_cast<int64_t>(account.sealed.size()) > maxBytes) {
                // Reaching the limit exactly is allowed: with 900 used by the others and a maximum
                // of 1000, a size of 100 fits and 101 does not.
                outcome = UpsertOutcome::TooLarge;
            } else {
                Stmt(db, "INSERT INTO accounts (user_id, account_id, sealed, updated_at) VALUES (?, ?, ?, ?)"
                         " ON CONFLICT (user_id, account_id) DO UPDATE SET sealed = excluded.sealed,"
                         " updated_at = excluded.updated_at")
                    .bind(user)
                    .bind(account.id)
                    .bind(account.sealed)
                    .bind(now)
                    .run();
                outcome = UpsertOutcome::Stored;
            }
        });
        return outcome;
    }
    // Three answers: nothing for an unknown or expired token, false when the user has no such
    // account, true when it was deleted.
    std::optional<bool> deleteAccountOfToken(const std::string& tokenHash, const std::string& accountId,
                                             int64_t now) override
    {
        std::optional<bool> deleted;
        m_writer.run([&](Db& db) {
            const auto user = tokenUser(db, tokenHash, now);
            if (!user) return;
            Stmt q(db, "DELETE FROM accounts WHERE user_id = ? AND account_id = ?");
            q.bind(*user).bind(accountId).run();
            // Read straight after the DELETE, since tokenUser may have run an UPDATE on this
            // connection just before.
            deleted = q.changes() > 0;
        });
        return deleted;
    }
    // Stores the report first and then trims, all in one transaction, so the limits hold whenever
    // others look. Both limits must be at least 1, or the trimming would remove the row just
    // written.
    void putDevice(int64_t userId, const std::string& installationId, const std::string& reportJson,
                   const std::string& clientAddress, int64_t now, const DeviceLimits& limits) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        Stmt(*db, "INSERT INTO devices (user_id, installation_id, report, updated_at, client_address)"
                  " VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, installation_id) DO UPDATE SET"
                  " report = excluded.report, updated_at = excluded.updated_at,"
                  " client_address = excluded.client_address")
            .bind(userId)
            .bind(installationId)
            .bind(reportJson)
            .bind(now)
            .bind(clientAddress)
            .run();
        // Sorting on `user_id = ?` puts the row just written first, so it survives even when
        // others carry the same or a later time. With a limit of 2, a fresh row of user 5 and
        // older ones at 90 and 80, the one at 80 goes.
        Stmt(*db, "DELETE FROM devices WHERE installation_id = ? AND rowid NOT IN (SELECT rowid FROM devices"
                  " WHERE installation_id = ? ORDER BY user_id = ? DESC, updated_at DESC LIMIT ?)")
            .bind(installationId)
            .bind(installationId)
            .bind(userId)
            .bind(limits.perInstallation)
            .run();
        // Reports without sign-in have user 0 and are also limited per client address, again with
        // the row just written sorted first. Reports of signed-in users neither count here nor are
        // removed.
        if (userId == 0)
            Stmt(*db, "DELETE FROM devices WHERE user_id = 0 AND client_address = ? AND rowid NOT IN"
                      " (SELECT rowid FROM devices WHERE user_id = 0 AND client_address = ?"
                      " ORDER BY installation_id = ? DESC, updated_at DESC LIMIT ?)")
                .bind(clientAddress)
                .bind(clientAddress)
                .bind(installationId)
                .bind(limits.anonymousPerAddress)
                .run();
        tx.commit();
    }
    std::optional<std::string> findDevice(int64_t userId, const std::string& installationId) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT report FROM devices WHERE user_id = ? AND installation_id = ?");
        q.bind(userId).bind(installationId);
        if (!q.step()) return std::nullopt;
        return q.text(0);
    }
    std::optional<std::string> keyFingerprint() override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT value FROM server_meta WHERE name = 'key_fingerprint'");
        if (!q.step()) return std::nullopt;
        return q.text(0);
    }
    // The first fingerprint stored stays. The answer is the one in the database, so the caller
    // must compare it with its own to learn whether the claim held.
    std::string claimKeyFingerprint(const std::string& fingerprint) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        Stmt(*db,
             "INSERT INTO server_meta (name, value) VALUES ('key_fingerprint', ?) ON CONFLICT DO NOTHING")
            .bind(fingerprint)
            .run();
        Stmt q(*db, "SELECT value FROM server_meta WHERE name = 'key_fingerprint'");
        const std::string stored = q.step() ? q.text(0) : std::string();
        // Ends the read before the commit, so it does not keep a snapshot open past the
        // transaction.
        q.run();
        tx.commit();
        return stored;
    }
    std::vector<std::pair<int64_t, std::string>> usersWithNonAsciiEmail() override
    {
        auto db = m_pool.take();
        // The pattern matches an address with any character outside the range from space to tilde,
        // so control characters are found as well as non-ASCII ones.
        Stmt q(*db, "SELECT id, email FROM users WHERE email GLOB '*[^ -~]*' ORDER BY id");
        std::vector<std::pair<int64_t, std::string>> out;
        while (q.step())
            out.emplace_back(q.integer(0), q.text(1));
        return out;
    }
    // Throws DuplicateKey when another user already has the address, and changes nothing then.
    void setUserEmail(int64_t userId, const std::string& email) override
    {
        auto db = m_pool.take();
        Stmt(*db, "UPDATE users SET email = ? WHERE id = ?").bind(email).bind(userId).run();
    }
    // Seals the reports still in clear and returns how many. If `seal` throws, none is changed.
    // Its output must not begin with a brace, or the next run would take it for a clear report and
    // seal it again.
    int64_t sealClearDeviceReports(const std::function<std::string(const std::string&)>& seal) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        // The rows are collected before any is updated, so the query does not walk a table that is
        // changing under it.
        std::vector<std::pair<int64_t, std::string>> clear;
        {
            Stmt q(*db, "SELECT rowid, report FROM devices WHERE report LIKE '{%'");
            while (q.step())
                clear.emplace_back(q.integer(0), q.text(1));
        }
        for (const auto& [row, report] : clear)
            Stmt(*db, "UPDATE devices SET report = ? WHERE rowid = ?").bind(seal(report)).bind(row).run();
        tx.commit();
        return static_cast<int64_t>(clear.size());
    }
    std::vector<UserSummary> listUsers() override
    {
        auto db = m_pool.take();
        // Accounts and tokens are counted in separate subqueries; joining both would multiply
        // them, so 2 accounts and 3 tokens would count as 6. Idle tokens not yet removed are
        // included.
        Stmt q(*db, "SELECT u.id, u.email, u.verified, u.created_at,"
                    " (SELECT COUNT(*) FROM accounts a WHERE a.user_id = u.id),"
                    " (SELECT COUNT(*) FROM tokens t WHERE t.user_id = u.id) FROM users u ORDER BY u.id");
        std::vector<UserSummary> out;
        while (q.step())
            out.push_back(
                {q.integer(0), q.text(1), q.integer(2) != 0, q.integer(3), q.integer(4), q.integer(5)});
        return out;
    }
    bool deleteUser(int64_t userId) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        // Device reports hold no foreign key (reports without sign-in have user 0): removed by hand.
        Stmt(*db, "DELETE FROM devices WHERE user_id = ?").bind(userId).run();
        Stmt q(*db, "DELETE FROM users WHERE id = ?"); // tokens, codes, accounts follow (ON DELETE CASCADE)
        q.bind(userId).run();
        // The cascaded rows are not part of this number, so it is 1 for a user that existed and 0
        // otherwise.
        const bool deleted = q.changes() > 0;
        tx.commit();
        return deleted;
    }
    int64_t revokeTokens(int64_t userId) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "DELETE FROM tokens WHERE user_id = ?");
        q.bind(userId).run();
        return q.changes();
    }
    Counts counts() override
    {
        auto db = m_pool.take();
        // A single statement, so all five numbers come from the same state of the database.
        Stmt q(*db, "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM users WHERE verified = 1),"
                    " (SELECT COUNT(*) FROM tokens), (SELECT COUNT(*) FROM accounts),"
                    " (SELECT COUNT(*) FROM devices)");
        Counts c;
        if (q.step()) c = {q.integer(0), q.integer(1), q.integer(2), q.integer(3), q.integer(4)};
        return c;
    }
    // Fails when no connection can be had or used; it reads no table.
    void ping() override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT 1");
        q.run();
    }
    int schemaVersion() override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        return q.step() ? static_cast<int>(q.integer(0)) : 0;
    }

private:
    // The user of a token not past its idle time; its last use is written when a day old or more.
    std::optional<int64_t> tokenUser(Db& db, const std::string& tokenHash, int64_t now)
    {
        int64_t user = 0, lastUsed = 0;
        {
            // The block ends the query before the update below writes to the same table.
            Stmt q(db, "SELECT user_id, last_used_at FROM tokens WHERE token_hash = ?");
            q.bind(tokenHash);
            if (!q.step()) return std::nullopt;
            user = q.integer(0);
            lastUsed = q.integer(1);
        }
        if (lastUsed < now - m_tokenIdleSeconds) return std::nullopt;
        // Writing only when the stored time is old enough keeps most lookups pure reads, without
        // the write lock and a disk sync per request.
        if (lastUsed <= now - kTokenTouchSeconds)
            Stmt(db, "UPDATE tokens SET last_used_at = ? WHERE token_hash = ?")
                .bind(now)
                .bind(tokenHash)
                .run();
        return user;
    }

    // The first connection migrates before the others open, so they start on the final schema. A
    // poolSize of 0 or less still gives one connection.
    static std::vector<std::unique_ptr<Db>> open(const std::string& path, int poolSize)
    {
        std::vector<std::unique_ptr<Db>> conns;
        conns.push_back(std::make_unique<Db>(path));
        migrate(*conns.front());
        for (int i = 1; i < std::max(1, poolSize); ++i)
            conns.push_back(std::make_unique<Db>(path));
        return conns;
    }

    Pool<Db> m_pool;
    GroupWriter m_writer; // the sync requests' writes (after m_pool: the schema is migrated by then)
};

} // namespace

// Returns with the schema up to date, or throws when the file cannot be opened or migrated.
std::unique_ptr<Repository> openSqliteRepository(const std::string& path, int poolSize)
{
    return std::make_unique<SqliteRepository>(path, poolSize);
}

// Copies through SQLite's backup interface, so commits that are still only in the write-ahead log
// are included and the service may keep running. An existing file at `to` is refused and left as
// it is.
void backupSqlite(const std::string& path, const std::string& to)
{
    // Only an existing database is copied (never created empty), and only into a new file of ours.
    sqlite3* from = nullptr;
    if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        SqliteError error(from, "open " + path);
        sqlite3_close(from);
        throw error;
    }
    // O_EXCL makes creation fail if anything has the name, a symbolic link included, and 0600
    // keeps the copy to its owner. SQLite then opens the empty file without leave to create one.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        sqlite3_close(from);
        throw DatabaseError("cannot create " + to + ": " + std::strerror(errno));
    }
    ::close(fd);
    sqlite3* into = nullptr;
    bool good = sqlite3_open_v2(to.c_str(), &into, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) ==
                SQLITE_OK;
    std::string text = into ? sqlite3_errmsg(into) : "cannot open";
    if (good) {
        sqlite3_backup* b = sqlite3_backup_init(into, "main", from, "main");
        int rc = SQLITE_OK;
        // 256 pages at a time. Between steps the loop yields, and it waits 20 ms when a lock is in
        // the way; it ends when the copy is done or on any other error. A write by another
        // connection makes SQLite start the copy over.
        if (b) {
            // In steps, so the service's writers are held up for a moment at a time only.
            while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK || rc == SQLITE_BUSY ||
                   rc == SQLITE_LOCKED)
                sqlite3_sleep(rc == SQLITE_OK ? 0 : 20);
            sqlite3_backup_finish(b);
        }
        // Finishing the backup leaves its result on the target connection, so both the last step
        // and that connection must report success.
        good = b && rc == SQLITE_DONE && sqlite3_errcode(into) == SQLITE_OK;
        text = sqlite3_errmsg(into);
        // The copy is one plain file (no WAL beside it), written through to the disk.
        good =
            good && sqlite3_exec(into, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The close stands first so that it runs even after a failure, and its own failure spoils the
    // copy too. The message was taken before, while the handle still existed.
    good = sqlite3_close(into) == SQLITE_OK && good;
    sqlite3_close(from);
    if (!good) {
        ::unlink(to.c_str()); // our own unfinished copy
        throw DatabaseError("sqlite: backup into " + to + " failed: " + text);
    }
}

// Reads the fingerprint without creating or migrating the database. Only a file that cannot be
// opened throws; a missing table, a missing row or a failed read gives nothing.
std::optional<std::string> sqliteKeyFingerprint(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        SqliteError error(db, "open " + path);
        sqlite3_close(db);
        throw error;
    }
    std::optional<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM server_meta WHERE name = 'key_fingerprint'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (p) out = std::string(p, sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

namespace {

// Moves `from` to `to` without replacing anything at `to`.
void moveAside(const std::string& from, const std::string& to)
{
    // A hard link fails when the target exists, whereas rename would replace it. Both names must
    // be on the same file system. If only the unlink fails, the file stays reachable under both
    // names.
    if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0)
        throw DatabaseError("cannot move " + from + " to " + to + ": " + std::strerror(errno));
}

bool exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a dangling symbolic link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// Puts the backup `from` in place as the database at `path` and returns the name the old one was
// moved to, empty when there was none. The service must not be running: connections already open
// would go on using the moved file.
std::string restoreSqlite(const std::string& from, const std::string& path)
{
    // In the same directory, so the rename below stays within one file system and swaps the file
    // in one step. A leftover file of this name makes the copy fail.
    const std::string staged = path + ".restoring";
    backupSqlite(from, staged); // a whole, checked copy beside the database first
    std::string aside;
    if (exists(path)) {
        aside = path + ".before-restore-" + std::to_string(nowSeconds());
        // All three names are checked before the first move, so a clash is found while the old
        // database is still whole and in place.
        for (const char* suffix : {"", "-wal", "-shm"})
            if (exists(aside + suffix)) {
                ::unlink(staged.c_str());
                throw DatabaseError(aside + suffix + " is in the way");
            }
        // The database and its write-ahead log move together: a log left behind would be replayed into
        // the restored file.
        for (const char* suffix : {"", "-wal", "-shm"})
            if (exists(path + suffix)) moveAside(path + suffix, aside + suffix);
    }
    // From the moves above until this rename there is no database at `path`; if it fails, the old
    // one is under the name in `aside`.
    if (std::rename(staged.c_str(), path.c_str()) != 0)
        throw DatabaseError("cannot put " + staged + " in place: " + std::strerror(errno));
    const std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new name is an entry in the directory, which needs its own sync to survive a power loss.
    // By this point the restored file is already in place, even if the sync fails and throws.
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) throw DatabaseError("cannot sync the data directory: " + std::string(std::strerror(errno)));
    return aside;
}

} // namespace quillo::server
