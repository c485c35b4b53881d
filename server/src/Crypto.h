#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::server {

// Thin wrappers over libsodium. Call initCrypto() once before anything else.
void initCrypto();

// 32 random bytes as URL-safe base64 without padding (43 characters).
std::string newAccessToken();
// Six random decimal digits, uniformly drawn.
std::string newDigitCode();
// Lower-case hex SHA-256 of the text; how access tokens are stored.
std::string sha256Hex(std::string_view text);
// Keyed BLAKE2b of a short code under the server key, hex: a leaked table alone does not give the
// codes back (a plain hash of six digits would be reversed by trying all of them).
std::string keyedCodeHash(std::string_view key, std::string_view code);
// Constant-time equality of two texts (length may leak, content does not).
bool constantTimeEquals(std::string_view a, std::string_view b);

std::string toHex(std::string_view bytes);
// Empty result when the text is not hex of even length.
std::string fromHex(std::string_view hex);

// Authenticated encryption with the server key (XSalsa20-Poly1305): nonce followed by the box.
std::string seal(std::string_view key, std::string_view plain);
// Throws std::runtime_error when the box was not made with this key or was altered.
std::string open(std::string_view key, std::string_view sealed);
constexpr std::size_t kServerKeyBytes = 32;

// Argon2id cost. Production: 3 passes over 64 MiB. Test: libsodium's minimum, for test suites and load
// runs that create thousands of users; never the default.
struct PasswordCost
{
    unsigned long long opsLimit = 3;
    std::size_t memLimit = 64u * 1024 * 1024;
    static PasswordCost production() { return {}; }
    static PasswordCost test();
};
// Self-describing Argon2id string (parameters and salt inside).
std::string hashPassword(std::string_view password, const PasswordCost& cost);
bool verifyPassword(std::string_view hash, std::string_view password);

} // namespace quillo::server
