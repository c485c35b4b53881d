#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::server {

struct UserRow
{
    int64_t id = 0;
    std::string email;
    std::string passwordHash;
    bool verified = false;
};

enum class CodePurpose { Verify = 1, Reset = 2 };

struct CodeRow
{
    std::string codeHash;
    int64_t expiresAt = 0; // seconds since the epoch
    int64_t sentAt = 0;
    int attempts = 0;
};

struct StoredAccount
{
    std::string id;
    std::string sealed; // the client's JSON object, sealed with the server key
};

enum class UpsertOutcome { Stored, TooMany, TooLarge };

// A unique key already taken (the e-mail address of another user).
struct DuplicateKey : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The database failed or did not answer (counted apart from other failures).
struct DatabaseError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// One user as the operator's commands show it.
struct UserSummary
{
    int64_t id = 0;
    std::string email;
    bool verified = false;
    int64_t createdAt = 0;
    int64_t accounts = 0;
    int64_t tokens = 0;
};

struct Counts
{
    int64_t users = 0;
    int64_t verifiedUsers = 0;
    int64_t tokens = 0;
    int64_t accounts = 0;
    int64_t devices = 0;
};

// Storage of the account service. Every method is one transaction and may be called from any worker
// thread at the same time; implementations hold their own connection pool.
class Repository
{
public:
    virtual ~Repository() = default;

    virtual std::optional<UserRow> findUser(const std::string& email) = 0;
    virtual std::optional<UserRow> findUserById(int64_t id) = 0;
    // Throws DuplicateKey when the address is taken.
    virtual int64_t createUser(const std::string& email, const std::string& passwordHash, int64_t now) = 0;
    // A user that never verified may register again: new password.
    virtual void setPassword(int64_t userId, const std::string& passwordHash) = 0;
    virtual void markVerified(int64_t userId) = 0;

    // One live code per user and purpose; putting a new one replaces the old (and its attempts).
    virtual void putCode(int64_t userId, CodePurpose purpose, const CodeRow& code) = 0;
    virtual std::optional<CodeRow> findCode(int64_t userId, CodePurpose purpose) = 0;
    // Counts one failed try; returns the new count.
    virtual int countCodeAttempt(int64_t userId, CodePurpose purpose) = 0;
    virtual void deleteCode(int64_t userId, CodePurpose purpose) = 0;
    // Wrong codes of the user and purpose on `day` (days since the epoch): counts one more and returns
    // the day's count (earlier days are forgotten), or only reads it.
    virtual int recordCodeFailure(int64_t userId, CodePurpose purpose, int64_t day) = 0;
    virtual int codeFailures(int64_t userId, CodePurpose purpose, int64_t day) = 0;

    // A token counts as used when it is added and whenever it is accepted (recorded at most once a day);
    // one unused for longer than tokenIdleSeconds is no longer accepted. Adding one also removes the
    // user's tokens that are past that.
    virtual void addToken(const std::string& tokenHash, int64_t userId, int64_t now) = 0;
    virtual std::optional<int64_t> userOfToken(const std::string& tokenHash, int64_t now) = 0;
    void setTokenIdleSeconds(int64_t seconds) { m_tokenIdleSeconds = seconds; }

    // New password and every token of the user revoked but `keepTokenHash` (empty: all), the reset code
    // removed, in one transaction; `verify` also marks the address proven (a reset code reached it).
    virtual void replacePassword(int64_t userId, const std::string& passwordHash,
                                 const std::string& keepTokenHash, bool verify) = 0;

    // Accounts in the order they were first uploaded.
    virtual std::vector<StoredAccount> listAccounts(int64_t userId) = 0;
    virtual void upsertAccount(int64_t userId, const StoredAccount& account, int64_t now) = 0;
    virtual bool deleteAccount(int64_t userId, const std::string& accountId) = 0;
    virtual int64_t countAccounts(int64_t userId) = 0;

    // The sync requests, each checking the access token in the same call: nullopt when no user holds
    // the token. The defaults compose the calls above; an engine behind a network round trip answers each
    // in one statement. Delete gives false for an unknown id.
    virtual std::optional<std::vector<StoredAccount>> listAccountsOfToken(const std::string& tokenHash,
                                                                          int64_t now)
    {
        const auto user = userOfToken(tokenHash, now);
        if (!user) return std::nullopt;
        return listAccounts(*user);
    }
    // Stores the account unless that would leave the user with more than `maxAccounts` accounts or more
    // than `maxBytes` of sealed text (an update counts its new size in place of the old), checked and
    // written in one transaction.
    virtual std::optional<UpsertOutcome> upsertAccountOfToken(const std::string& tokenHash,
                                                              const StoredAccount& account, int64_t now,
                                                              int64_t maxAccounts, int64_t maxBytes) = 0;
    virtual std::optional<bool> deleteAccountOfToken(const std::string& tokenHash,
                                                     const std::string& accountId, int64_t now)
    {
        const auto user = userOfToken(tokenHash, now);
        if (!user) return std::nullopt;
        return deleteAccount(*user, accountId);
    }

    // The last report of an installation, per user (0: reported before any sign-in), in one transaction
    // with the bounds: at most `limits.perInstallation` reports of one installation id and at most
    // `limits.anonymousPerAddress` reports without sign-in from one client address; the oldest go.
    struct DeviceLimits
    {
        int64_t perInstallation = 4;
        int64_t anonymousPerAddress = 16;
    };
    virtual void putDevice(int64_t userId, const std::string& installationId, const std::string& reportJson,
                           const std::string& clientAddress, int64_t now, const DeviceLimits& limits) = 0;
    virtual std::optional<std::string> findDevice(int64_t userId, const std::string& installationId) = 0;

    // The fingerprint of the server key that sealed this database's records (never the key itself).
    virtual std::optional<std::string> keyFingerprint() = 0;
    // Stores `fingerprint` when none is stored yet and returns the stored one: of several processes
    // starting on a fresh database, the first one's key is the database's key.
    virtual std::string claimKeyFingerprint(const std::string& fingerprint) = 0;

    // Records written before a change of their stored form. Users whose address holds anything beyond
    // printable ASCII (written before addresses were normalised), with their address as stored; a new
    // address for one (throws DuplicateKey when another user has it).
    virtual std::vector<std::pair<int64_t, std::string>> usersWithNonAsciiEmail() = 0;
    virtual void setUserEmail(int64_t userId, const std::string& email) = 0;
    // Device reports stored before reports were sealed (their text is a JSON object), sealed by `seal`.
    virtual int64_t sealClearDeviceReports(const std::function<std::string(const std::string&)>& seal) = 0;

    // The operator's commands and a user's own deletion. Deleting a user removes everything of theirs
    // (tokens, codes, accounts, device reports) in one transaction.
    virtual std::vector<UserSummary> listUsers() = 0;
    virtual bool deleteUser(int64_t userId) = 0;
    virtual int64_t revokeTokens(int64_t userId) = 0;
    virtual Counts counts() = 0;

    // Answers within about a second; on PostgreSQL it also writes (a full disk or a read-only server
    // fails it).
    virtual void ping() = 0;
    virtual int schemaVersion() = 0;

protected:
    int64_t m_tokenIdleSeconds = 90 * 86400;
    // How often a token's last use is written: at most once a day per token, so reads stay reads.
    static constexpr int64_t kTokenTouchSeconds = 86400;
};

std::unique_ptr<Repository> openSqliteRepository(const std::string& path, int poolSize);
// An online copy of the SQLite database at `path` into the new file `to` (never over an existing one),
// consistent while the service runs. Throws DatabaseError.
void backupSqlite(const std::string& path, const std::string& to);
// The server key fingerprint a SQLite database (or backup) was sealed with; read only.
std::optional<std::string> sqliteKeyFingerprint(const std::string& path);
// Puts a copy of the backup `from` in place of the database at `path` (the service must be stopped). The
// replaced database and its log are kept beside it; returns their name (empty: there was none).
std::string restoreSqlite(const std::string& from, const std::string& path);
// Every wait on the database server is bounded by `timeoutSeconds` (connecting, each statement).
std::unique_ptr<Repository> openPostgresRepository(const std::string& url, int poolSize, int timeoutSeconds);

} // namespace quillo::server
