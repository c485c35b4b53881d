/*
 * Obtains the 32-byte server key and ties it to one database. A key given in hexadecimal wins over
 * the key file; a file is used only when it is a regular one closed to group and others.
 * serverKeyForDatabase() loads or creates the key, then has the repository claim its fingerprint,
 * so a start with a different key ends in an exception. Failures are thrown as std::runtime_error,
 * and only a file that does not exist counts as "no key".
 */
#include "ServerKey.h"

#include "Crypto.h"
#include "Repository.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo::server {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Flushes the directory entry of a newly created file. Syncing the file alone does not guarantee
// that its name survives a power loss.
void syncParent(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "server.key" gives ".", "/server.key" gives "/", and "/data/server.key" gives "/data".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errnoText("cannot open " + dir));
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error(errnoText("cannot sync " + dir));
}

} // namespace

std::optional<std::string> loadServerKey(const std::string& hexFromEnvironment, const std::string& path)
{
    if (!hexFromEnvironment.empty()) {
        std::string key = fromHex(hexFromEnvironment);
        if (key.size() != kServerKeyBytes)
            throw std::runtime_error("QUILLO_SERVER_KEY must be 64 hexadecimal digits");
        return key;
    }
    // With O_NOFOLLOW a symbolic link at the path fails to open with an error other than ENOENT,
    // so it is reported below and not taken for a missing key.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::runtime_error("the server key " + path + " is not a regular file");
        }
        // Any permission bit of group or others refuses the file: 0640 fails, 0600 and 0400 pass.
        if ((st.st_mode & 077) != 0) {
            ::close(fd);
            throw std::runtime_error("the server key " + path + " may be read by others; chmod 600 it");
        }
        // One byte more than a key is asked for, so a file that is too long reads as 33 bytes and
        // fails the length check like one that is too short.
        std::string key(kServerKeyBytes + 1, '\0');
        const ssize_t n = ::read(fd, key.data(), key.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(kServerKeyBytes))
            throw std::runtime_error("the server key " + path + " must hold exactly 32 bytes");
        key.resize(kServerKeyBytes);
        return key;
    }
    if (errno != ENOENT) throw std::runtime_error(errnoText("cannot open the server key " + path));
    return std::nullopt;
}

std::string createServerKey(const std::string& path)
{
    std::string key(kServerKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(errnoText("cannot create the server key " + path));
    // The mode passed to open() is filtered by the umask; this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    // A partly written file must not stay behind: the next start would find it and refuse its
    // length, and O_EXCL would block a new one.
    if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write the server key " + path);
    }
    syncParent(path);
    return key;
}

std::string loadOrCreateServerKey(const std::string& hexFromEnvironment, const std::string& path)
{
    if (auto key = loadServerKey(hexFromEnvironment, path)) return *key;
    return createServerKey(path);
}

std::string serverKeyFingerprint(const std::string& key)
{
    return keyedCodeHash(key, "quillo server key fingerprint v1");
}

std::string serverKeyForDatabase(const std::string& hexFromEnvironment, const std::string& path,
                                 Repository& repository)
{
    const std::string where = hexFromEnvironment.empty() ? "the key file " + path : "QUILLO_SERVER_KEY";
    auto key = loadServerKey(hexFromEnvironment, path);
    if (!key) {
        // Checked before anything is created, because a new key could not open the records already
        // sealed.
        if (repository.keyFingerprint())
            throw std::runtime_error("the server key " + path +
                                     " is missing, but this database holds records sealed with a server key; "
                                     "restore that key (the file or QUILLO_SERVER_KEY) from your backup");
        key = createServerKey(path);
    }
    const std::string fingerprint = serverKeyFingerprint(*key);
    // When another process claimed the database first, the call returns that process's fingerprint
    // and this start fails here.
    if (!constantTimeEquals(repository.claimKeyFingerprint(fingerprint), fingerprint))
        throw std::runtime_error("the server key from " + where +
                                 " is not the key this database's records were sealed with; start with "
                                 "the key the database was created with");
    return *key;
}

} // namespace quillo::server
