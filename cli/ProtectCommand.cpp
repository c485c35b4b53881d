// The sealed store from the command line: opening it for every command (the keyring slot first, then
// --password-file, --password-fd or a prompt without echo on a terminal) and `protect`, which turns the
// protection on and off, changes the password and adds or removes the keyring slot.
#include "app/common/Crypto.h"
#include "app/common/Errors.h"
#include "app/common/SafeFile.h"
#include "app/platform/KeyStore.h"
#include "app/vault/SealedEnvelope.h"
#include "cli/Commands.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <termios.h>
#include <unistd.h>

namespace quillo::cli {

namespace {

using crypto::SecretBytes;

// Far above any password typed or kept in a file; a device that never ends is stopped early.
constexpr size_t kPasswordLimitBytes = 1024;
constexpr int kMinimumPasswordLength = 8;

QString tooLongText() { return QStringLiteral("密码超过 %1 字节。").arg(kPasswordLimitBytes); }

// The first line of `bytes` (without its line break) in guarded memory; `bytes` is wiped.
SecretBytes firstLine(QByteArray& bytes)
{
    qsizetype end = bytes.indexOf('\n');
    if (end < 0) end = bytes.size();
    if (end > 0 && bytes[end - 1] == '\r') --end;
    SecretBytes line(bytes.constData(), size_t(end));
    crypto::wipe(bytes);
    return line;
}

SecretBytes readPasswordFile(const QString& path)
{
    QByteArray bytes = readFileLimited(path, kPasswordLimitBytes, tooLongText());
    return firstLine(bytes);
}

// One line from a descriptor, read a byte at a time so that nothing after the line is taken from it.
SecretBytes readPasswordLine(int fd)
{
    SecretBytes buffer(kPasswordLimitBytes);
    size_t length = 0;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw StateError(QStringLiteral("无法从文件描述符 %1 读取密码：%2")
                                 .arg(fd)
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0 || c == '\n') break;
        if (length == kPasswordLimitBytes) throw FormatError(tooLongText());
        buffer.data()[length++] = static_cast<unsigned char>(c);
    }
    if (length > 0 && buffer.data()[length - 1] == '\r') --length;
    buffer.truncate(length);
    return buffer;
}

// Asks on the terminal without showing what is typed; the echo comes back on every way out.
SecretBytes promptPassword(const QString& prompt)
{
    // The echo goes off before the prompt shows: nothing typed after the prompt appears or is flushed away.
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    CliContext::printError(prompt);
    struct Restore
    {
        bool terminal;
        termios saved;
        ~Restore()
        {
            if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        }
    } restore{terminal, saved};
    SecretBytes line = readPasswordLine(STDIN_FILENO);
    CliContext::printError(QString());
    return line;
}

[[noreturn]] void noPasswordSource()
{
    throw StateError(
        QStringLiteral("保险库已加密，需要密码。请用 --password-file 文件 或 --password-fd 编号 提供密码，"
                       "或在终端上运行 quillo-cli 以输入密码（在系统密钥环中记住密码后也不再需要输入）。"));
}

// The current password: --password-file, --password-fd, else a prompt on a terminal.
SecretBytes currentPassword(const PasswordSources& sources)
{
    if (sources.file) return readPasswordFile(*sources.file);
    if (sources.fd) return readPasswordLine(*sources.fd);
    if (::isatty(STDIN_FILENO)) return promptPassword(QStringLiteral("保险库密码（输入时不显示）："));
    noPasswordSource();
}

// Characters, not bytes: a UTF-8 continuation byte does not start one.
int characterCount(const SecretBytes& text)
{
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i)
        count += (text.data()[i] & 0xC0) != 0x80;
    return count;
}

// A new password: from the given file or descriptor, else asked twice on a terminal.
SecretBytes newPassword(const PasswordSources& sources)
{
    SecretBytes password;
    if (sources.file) {
        password = readPasswordFile(*sources.file);
    } else if (sources.fd) {
        password = readPasswordLine(*sources.fd);
    } else if (::isatty(STDIN_FILENO)) {
        password = promptPassword(
            QStringLiteral("新密码（至少 %1 个字符，输入时不显示）：").arg(kMinimumPasswordLength));
        const SecretBytes again = promptPassword(QStringLiteral("再次输入新密码："));
        if (!(password == again)) throw StateError(QStringLiteral("两次输入的密码不一致。"));
    } else {
        throw StateError(
            QStringLiteral("需要新密码。请用 --new-password-file 文件 或 --new-password-fd 编号 提供，"
                           "或在终端上运行以输入。"));
    }
    if (characterCount(password) < kMinimumPasswordLength)
        throw StateError(QStringLiteral("密码至少需要 %1 个字符。").arg(kMinimumPasswordLength));
    return password;
}

// Whether a session bus can be reached at all; without one the keyring module is not even loaded.
bool sessionBusConfigured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
}

QString keyringKeyName(CliContext& context)
{
    const std::optional<QString> path = context.storeFilePath();
    if (!path) throw StateError(QStringLiteral("Unable to get application support directory"));
    return *path;
}

// The keyring, or null with `why` set.
std::unique_ptr<KeyStore> openKeyring(QString* why)
{
    if (!sessionBusConfigured()) {
        *why = QStringLiteral("没有可用的 D-Bus 会话总线。");
        return nullptr;
    }
    QString error;
    std::unique_ptr<KeyStore> keyring = loadSecretServiceKeyStore(kKeyStoreTimeout, &error);
    if (!keyring) *why = QStringLiteral("无法加载密钥环模块：%1").arg(error);
    return keyring;
}

// The store's key kept in the keyring, or absent with `why` set.
QCoro::Task<std::optional<SecretBytes>> keyringSecret(CliContext& context, QString* why)
{
    std::unique_ptr<KeyStore> keyring = openKeyring(why);
    if (!keyring) co_return std::nullopt;
    const QString name = keyringKeyName(context);
    KeyStore::Result result = co_await keyring->get(name);
    if (result.status == KeyStore::Status::ok) co_return std::move(result.secret);
    *why = result.status == KeyStore::Status::notFound ? QStringLiteral("系统密钥环中没有这个保险库的密钥。")
                                                       : result.reason;
    co_return std::nullopt;
}

// Opens the store with what the keyring keeps; false (after one line on standard error) when it cannot.
QCoro::Task<bool> unlockWithKeyring(CliContext& context, SealedHeader header)
{
    QString why;
    std::optional<SecretBytes> key = co_await keyringSecret(context, &why);
    if (key) {
        try {
            context.store().unlock(header.openWithKeyringKey(*key));
            co_return true;
        } catch (const WrongPasswordError&) {
            why = QStringLiteral("系统密钥环中的密钥打不开这个保险库。");
        }
    }
    CliContext::printError(QStringLiteral("未使用系统密钥环：%1").arg(why));
    co_return false;
}

SealedHeader requireSealed(CliContext& context)
{
    const std::optional<SealedHeader> header = context.store().sealedHeader();
    if (!header) throw StateError(QStringLiteral("保险库没有加密。"));
    return *header;
}

QCoro::Task<int> protectOn(CliContext& context, PasswordSources newSources)
{
    LocalStore& store = context.store();
    if (store.protection() == LocalStore::Protection::sealed)
        throw StateError(QStringLiteral("保险库已经加密。"));
    const SecretBytes password = newPassword(newSources);
    store.protect(preparePasswordSlot(password.view(), store.kdfCost()));
    CliContext::print(QStringLiteral("保险库已加密。之后每次打开都需要密码。"));
    co_return 0;
}

QCoro::Task<int> protectOff(CliContext& context)
{
    LocalStore& store = context.store();
    const std::optional<SealedHeader> header = store.sealedHeader();
    if (!header) {
        CliContext::print(QStringLiteral("保险库没有加密。"));
        co_return 0;
    }
    // The password itself, never the keyring: turning the protection off is the password holder's choice.
    const SecretBytes password = currentPassword(context.passwords);
    store.unprotect(header->openWithPassword(password.view(), store.kdfCost()));
    if (header->keyring) {
        QString why;
        if (std::unique_ptr<KeyStore> keyring = openKeyring(&why)) {
            const QString name = keyringKeyName(context);
            co_await keyring->remove(name);
        }
    }
    CliContext::print(QStringLiteral("保险库已解密，现在以明文保存。"));
    co_return 0;
}

QCoro::Task<int> changePassword(CliContext& context, PasswordSources newSources)
{
    LocalStore& store = context.store();
    const SealedHeader header = requireSealed(context);
    const SecretBytes current = currentPassword(context.passwords);
    store.unlock(header.openWithPassword(current.view(), store.kdfCost()));
    const SecretBytes password = newPassword(newSources);
    const NewPasswordSlot slot = preparePasswordSlot(password.view(), store.kdfCost());
    std::optional<SecretBytes> keyringKey;
    if (header.keyring) {
        QString why;
        keyringKey = co_await keyringSecret(context, &why);
        if (!keyringKey)
            CliContext::printError(QStringLiteral("系统密钥环中记住的密码已失效（%1）。").arg(why));
    }
    store.changePassword(slot, keyringKey ? &*keyringKey : nullptr);
    CliContext::print(QStringLiteral("密码已更改。"));
    co_return 0;
}

QCoro::Task<int> remember(CliContext& context)
{
    LocalStore& store = context.store();
    const SealedHeader header = requireSealed(context);
    if (header.keyring && co_await unlockWithKeyring(context, header)) {
        CliContext::print(QStringLiteral("此设备已记住密码。"));
        co_return 0;
    }
    const SecretBytes password = currentPassword(context.passwords);
    store.unlock(header.openWithPassword(password.view(), store.kdfCost()));
    QString why;
    std::unique_ptr<KeyStore> keyring = openKeyring(&why);
    if (!keyring) throw StateError(QStringLiteral("无法使用系统密钥环：%1").arg(why));
    const QString name = keyringKeyName(context);
    SecretBytes key = crypto::randomSecret(crypto::kKeyBytes);
    const QString label = vaultKeyLabel();
    SecretBytes handed = key.copy();
    const KeyStore::Result stored = co_await keyring->put(name, label, std::move(handed));
    if (stored.status != KeyStore::Status::ok)
        throw StateError(QStringLiteral("无法在系统密钥环中保存：%1").arg(stored.reason));
    std::exception_ptr failure;
    try {
        store.addKeyringSlot(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The keyring keeps nothing the store does not know: take the key out again.
        co_await keyring->remove(name);
        std::rethrow_exception(failure);
    }
    CliContext::print(QStringLiteral("已在此设备上记住密码：记住密码后，打开保险库时不再询问密码。"));
    co_return 0;
}

QCoro::Task<int> forget(CliContext& context)
{
    LocalStore& store = context.store();
    const SealedHeader header = requireSealed(context);
    if (header.keyring) {
        if (!co_await unlockWithKeyring(context, header)) {
            const SecretBytes password = currentPassword(context.passwords);
            store.unlock(header.openWithPassword(password.view(), store.kdfCost()));
        }
        store.removeKeyringSlot();
    }
    QString why;
    if (std::unique_ptr<KeyStore> keyring = openKeyring(&why)) {
        const QString name = keyringKeyName(context);
        const KeyStore::Result removed = co_await keyring->remove(name);
        if (removed.status == KeyStore::Status::unavailable)
            CliContext::printError(QStringLiteral("系统密钥环中的密钥未能删除：%1").arg(removed.reason));
    }
    CliContext::print(QStringLiteral("此设备不再记住密码。"));
    co_return 0;
}

QCoro::Task<int> runProtect(CliContext& context, ArgumentReader arguments)
{
    PasswordSources newSources;
    newSources.file = arguments.value(QStringLiteral("new-password-file"));
    if (const std::optional<QString> fd = arguments.value(QStringLiteral("new-password-fd"))) {
        bool ok = false;
        newSources.fd = fd->toInt(&ok);
        if (!ok || *newSources.fd < 0)
            throw UsageError(QStringLiteral("--new-password-fd 需要一个文件描述符编号：%1").arg(*fd));
    }
    const QStringList operands = arguments.operands();
    if (operands.size() != 1) throw UsageError(QStringLiteral("protect 需要一个动作。"));
    const QString action = operands.first();

    if (action == u"status") {
        const std::optional<SealedHeader> header = context.store().sealedHeader();
        CliContext::print(!header           ? QStringLiteral("未加密")
                          : header->keyring ? QStringLiteral("已加密，此设备记住了密码")
                                            : QStringLiteral("已加密"));
        co_return 0;
    }
    if (action != u"on" && action != u"off" && action != u"change-password" && action != u"remember" &&
        action != u"forget")
        throw UsageError(QStringLiteral("未知的动作：%1").arg(action));
    context.lockForWriting();
    if (action == u"on") {
        // Turning it on has no current password: the global password options give the new one too.
        const PasswordSources sources = newSources.file || newSources.fd ? newSources : context.passwords;
        co_return co_await protectOn(context, sources);
    }
    if (action == u"off") co_return co_await protectOff(context);
    if (action == u"change-password") co_return co_await changePassword(context, newSources);
    if (action == u"remember") co_return co_await remember(context);
    co_return co_await forget(context);
}

} // namespace

QCoro::Task<> unlockSealedStore(CliContext& context)
{
    LocalStore& store = context.store();
    const std::optional<SealedHeader> header = store.sealedHeader();
    if (!header || !store.isLocked()) co_return;
    if (header->keyring && co_await unlockWithKeyring(context, *header)) co_return;
    const SecretBytes password = currentPassword(context.passwords);
    store.unlock(header->openWithPassword(password.view(), store.kdfCost()));
}

Command protectCommand()
{
    Command command{
        QStringLiteral("protect"),
        {QStringLiteral("protect status"),
         QStringLiteral("protect on [--new-password-file 文件|--new-password-fd 编号]"),
         QStringLiteral("protect off"),
         QStringLiteral("protect change-password [--new-password-file 文件|--new-password-fd 编号]"),
         QStringLiteral("protect remember"), QStringLiteral("protect forget")},
        QStringLiteral(
            "保险库加密：on 用新密码加密存储文件，off 解密回明文（需要密码），change-password 更换密码"
            "（同时更换主密钥），remember 在系统密钥环中记住密码（启动时不再询问），forget 不再记住。"
            "当前密码来自 --password-file、--password-fd 或终端输入；on 也从这两个选项读取新密码"),
        &runProtect};
    command.opensSealedStore = false;
    return command;
}

} // namespace quillo::cli
