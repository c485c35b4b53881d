#pragma once

#include "app/common/Clock.h"
#include "app/common/Errors.h"
#include "app/vault/LocalStore.h"
#include "app/vault/StoreLock.h"
#include "app/vault/VaultRepository.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillo::cli {

// A command line that does not fit the command: exit status 2.
class UsageError : public QuilloError
{
public:
    using QuilloError::QuilloError;
};

// Where the password of a sealed store comes from besides the keyring and a terminal.
struct PasswordSources
{
    std::optional<QString> file;
    std::optional<int> fd;
};

// What every command works with: the store (the app's file, or --store FILE), the repository over it, the
// store lock for writing commands, the clock and the output.
class CliContext
{
public:
    explicit CliContext(std::optional<QString> storeFile);
    ~CliContext();

    // The store file in use; absent when the platform has no data directory.
    std::optional<QString> storeFilePath() const;
    VaultRepository& repository();
    // Takes the lock next to the store for the rest of the command. Writing commands call this before they
    // read anything, so they never overwrite another process's change. Another quillo-cli writes for a
    // moment only, so the lock is waited for up to `lockWait`; StateError when another process (the app,
    // a quillo-cli) still holds it then. A store file that is not a regular file is refused before any lock
    // file is made beside it.
    void lockForWriting();

    // The store itself, for protection changes.
    LocalStore& store() { return *m_store; }
    // Whether the store file begins as a sealed one: its first bytes only, so that a plain store is still
    // read once. False for a missing or unreadable file (the command then reports it as always).
    bool storeLooksSealed() const;

    Clock clock = systemClock();
    PasswordSources passwords;
    // Opens a sealed store before a command reads it; set by quillo-cli-full only.
    using Unlocker = QCoro::Task<> (*)(CliContext& context);
    Unlocker unlocker = nullptr;
    std::chrono::milliseconds lockWait{2000};

    // Standard output, with a line break; StateError when the bytes cannot be written (a full disk).
    static void print(const QString& text);
    static void writeStandardOutput(const QByteArray& bytes);
    static void printError(const QString& text); // standard error, with a line break
    static void printJson(const nlohmann::ordered_json& value);

private:
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<VaultRepository> m_repository;
    std::unique_ptr<StoreLock> m_lock;
};

// The options and operands of one command: "--name VALUE", "--name=VALUE", "--flag"; "--" ends the options.
// Options are taken out as the command asks for them; what is left must be operands.
class ArgumentReader
{
public:
    explicit ArgumentReader(QStringList arguments);

    bool flag(const QString& name);
    std::optional<QString> value(const QString& name);
    // The operands; an option nobody asked for is a usage error.
    QStringList operands() const;

private:
    QStringList m_options;  // before "--"
    QStringList m_afterEnd; // after "--": operands only
};

} // namespace quillo::cli
