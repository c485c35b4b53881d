#pragma once

#include <optional>
#include <string>

namespace quillo::server {

class Repository;

// The key that seals stored TOTP secrets: 64 hex digits from the environment when given, else the file
// (32 raw bytes). Refuses a key file that others may read.

// The key from the environment or the file; nullopt when neither is there.
std::optional<std::string> loadServerKey(const std::string& hexFromEnvironment, const std::string& path);
// A new random key in a new file (mode 0600, never over an existing one).
std::string createServerKey(const std::string& path);
// Loads the key, or creates the file when missing.
std::string loadOrCreateServerKey(const std::string& hexFromEnvironment, const std::string& path);

// A keyed hash of a fixed label under the key: tells keys apart, gives nothing of the key away.
std::string serverKeyFingerprint(const std::string& key);

// The key for this database. A new key is made only for a database that has no key fingerprint yet (a
// fresh install); a missing key or one other than the database's is refused with a message, since
// records sealed with one key cannot be opened with another.
std::string serverKeyForDatabase(const std::string& hexFromEnvironment, const std::string& path,
                                 Repository& repository);

} // namespace quillo::server
