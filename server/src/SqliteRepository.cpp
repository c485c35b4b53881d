// The embedded engine: one SQLite file in WAL mode, a small pool of connections (readers run beside the
// one writer; writers wait on each other through the busy time-out).
#include "Pool.h"
#include "Repository.h"

#include <algorithm>
#include <chrono>
#include <sqlite3.h>
#include <string>
#include <unordered_map>

namespace quillo::server {

namespace {

struct SqliteError : std::runtime_error
{
    SqliteError(sqlite3* db, const std::string& what)
        : std::runtime_error("sqlite: " + what + ": " + (db ? sqlite3_errmsg(db) : "cannot open"))
    {
    }
};

class Db
{
public:
    explicit Db(const std::string& path)
    {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            SqliteError error(m_db, "open " + path);
            sqlite3_close(m_db);
            throw error;
        }
        sqlite3_busy_timeout(m_db, 10'000);
        exec("PRAGMA journal_mode=WAL");
        // Every commit reaches the disk before it is acknowledged: with NORMAL, an operating system crash
        // or power loss may take back the last commits the clients were told succeeded.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    }
    ~Db()
    {
        for (auto& [sql, stmt] : m_cache)
            sqlite3_finalize(stmt);
        sqlite3_close(m_db);
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "error";
            sqlite3_free(message);
            throw std::runtime_error(std::string("sqlite: ") + text);
        }
    }

    sqlite3_stmt* prepare(const char* sql)
    {
        auto it = m_cache.find(sql);
        if (it != m_cache.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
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
    ~Stmt() { sqlite3_reset(m_stmt); }

    Stmt& bind(int64_t v)
    {
        sqlite3_bind_int64(m_stmt, ++m_index, v);
        return *this;
    }
    Stmt& bind(const std::string& v)
    {
        sqlite3_bind_text(m_stmt, ++m_index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is there.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if (rc == SQLITE_CONSTRAINT) throw DuplicateKey("duplicate key");
        throw SqliteError(m_db.handle(), "step");
    }
    void run()
    {
        while (step()) {
        }
    }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string text(int col)
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, sqlite3_column_bytes(m_stmt, col)) : std::string();
    }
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
    explicit Transaction(Db& db) : m_db(db) { m_db.exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (!m_done) sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        m_db.exec("COMMIT");
        m_done = true;
    }

private:
    Db& m_db;
    bool m_done = false;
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
};

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void migrate(Db& db)
{
    db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
            "NOT NULL)");
    Transaction tx(db);
    int64_t current = 0;
    {
        Stmt q(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (q.step()) current = q.integer(0);
    }
    const int64_t known = static_cast<int64_t>(std::size(kMigrations));
    if (current > known) throw std::runtime_error("the database has a newer schema than this program knows");
    for (int64_t v = current + 1; v <= known; ++v) {
        db.exec(kMigrations[v - 1]);
        Stmt(db, "INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)")
            .bind(v)
            .bind(nowSeconds())
            .run();
    }
    tx.commit();
}

std::optional<UserRow> readUser(Stmt& q)
{
    if (!q.step()) return std::nullopt;
    return UserRow{q.integer(0), q.text(1), q.text(2), q.integer(3) != 0};
}

class SqliteRepository final : public Repository
{
public:
    SqliteRepository(const std::string& path, int poolSize) : m_pool(open(path, poolSize)) {}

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
    int64_t createUser(const std::string& email, const std::string& passwordHash, int64_t now) override
    {
        auto db = m_pool.take();
        Stmt(*db, "INSERT INTO users (email, password_hash, verified, created_at) VALUES (?, ?, 0, ?)")
            .bind(email)
            .bind(passwordHash)
            .bind(now)
            .run();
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
    int countCodeAttempt(int64_t userId, CodePurpose purpose) override
    {
        auto db = m_pool.take();
        Stmt q(
            *db,
            "UPDATE codes SET attempts = attempts + 1 WHERE user_id = ? AND purpose = ? RETURNING attempts");
        q.bind(userId).bind(int64_t(purpose));
        const int attempts = q.step() ? static_cast<int>(q.integer(0)) : 0;
        q.run();
        return attempts;
    }
    int recordCodeFailure(int64_t userId, CodePurpose purpose, int64_t day) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        Stmt(*db, "DELETE FROM code_failures WHERE user_id = ? AND day < ?").bind(userId).bind(day).run();
        int failures = 0;
        {
            Stmt q(*db, "INSERT INTO code_failures (user_id, purpose, day, failures) VALUES (?, ?, ?, 1)"
                        " ON CONFLICT (user_id, purpose, day) DO UPDATE SET failures = failures + 1"
                        " RETURNING failures");
            q.bind(userId).bind(int64_t(purpose)).bind(day);
            if (q.step()) failures = static_cast<int>(q.integer(0));
            q.run();
        }
        tx.commit();
        return failures;
    }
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
        Stmt(*db, "INSERT INTO tokens (token_hash, user_id, created_at) VALUES (?, ?, ?)")
            .bind(tokenHash)
            .bind(userId)
            .bind(now)
            .run();
    }
    std::optional<int64_t> userOfToken(const std::string& tokenHash) override
    {
        auto db = m_pool.take();
        Stmt q(*db, "SELECT user_id FROM tokens WHERE token_hash = ?");
        q.bind(tokenHash);
        if (!q.step()) return std::nullopt;
        return q.integer(0);
    }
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
        Stmt q(*db, "SELECT account_id, sealed FROM accounts WHERE user_id = ? ORDER BY seq");
        q.bind(userId);
        std::vector<StoredAccount> out;
        while (q.step())
            out.push_back({q.text(0), q.text(1)});
        return out;
    }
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
    std::optional<UpsertOutcome> upsertAccountOfToken(const std::string& tokenHash,
                                                      const StoredAccount& account, int64_t now,
                                                      int64_t maxAccounts, int64_t maxBytes) override
    {
        auto db = m_pool.take();
        Transaction tx(*db);
        int64_t user = 0;
        {
            Stmt q(*db, "SELECT user_id FROM tokens WHERE token_hash = ?");
            q.bind(tokenHash);
            if (!q.step()) return std::nullopt;
            user = q.integer(0);
        }
        int64_t others = 0, otherBytes = 0;
        bool known = false;
        {
            Stmt q(*db, "SELECT COUNT(*), COALESCE(SUM(account_id = ?), 0),"
                        " COALESCE(SUM(CASE WHEN account_id = ? THEN 0 ELSE LENGTH(sealed) END), 0)"
                        " FROM accounts WHERE user_id = ?");
            q.bind(account.id).bind(account.id).bind(user);
            if (q.step()) {
                known = q.integer(1) > 0;
                others = q.integer(0) - (known ? 1 : 0);
                otherBytes = q.integer(2);
            }
        }
        if (others + 1 > maxAccounts) return UpsertOutcome::TooMany;
        if (otherBytes + static_cast<int64_t>(account.sealed.size()) > maxBytes)
            return UpsertOutcome::TooLarge;
        Stmt(*db, "INSERT INTO accounts (user_id, account_id, sealed, updated_at) VALUES (?, ?, ?, ?)"
                  " ON CONFLICT (user_id, account_id) DO UPDATE SET sealed = excluded.sealed,"
                  " updated_at = excluded.updated_at")
            .bind(user)
            .bind(account.id)
            .bind(account.sealed)
            .bind(now)
            .run();
        tx.commit();
        return UpsertOutcome::Stored;
    }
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
        Stmt(*db, "DELETE FROM devices WHERE installation_id = ? AND rowid NOT IN (SELECT rowid FROM devices"
                  " WHERE installation_id = ? ORDER BY user_id = ? DESC, updated_at DESC LIMIT ?)")
            .bind(installationId)
            .bind(installationId)
            .bind(userId)
            .bind(limits.perInstallation)
            .run();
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
        q.run();
        tx.commit();
        return stored;
    }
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
};

} // namespace

std::unique_ptr<Repository> openSqliteRepository(const std::string& path, int poolSize)
{
    return std::make_unique<SqliteRepository>(path, poolSize);
}

} // namespace quillo::server
