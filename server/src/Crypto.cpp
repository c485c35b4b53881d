#include "Crypto.h"

#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace quillo::server {

void initCrypto()
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string newAccessToken()
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(raw, sizeof raw);
    return out;
}

std::string newDigitCode()
{
    const uint32_t n = randombytes_uniform(1'000'000);
    std::string code = std::to_string(n);
    return std::string(6 - code.size(), '0') + code;
}

std::string sha256Hex(std::string_view text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string keyedCodeHash(std::string_view key, std::string_view code)
{
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(code.data()),
                       code.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string toHex(std::string_view bytes)
{
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    out.pop_back();
    return out;
}

std::string fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return {};
    std::string out(hex.size() / 2, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(),
                       nullptr, &len, &end) != 0 ||
        len != out.size() || end != hex.data() + hex.size())
        return {};
    return out;
}

std::string seal(std::string_view key, std::string_view plain)
{
    if (key.size() != crypto_secretbox_KEYBYTES) throw std::runtime_error("server key has the wrong size");
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key.data()));
    return out;
}

std::string open(std::string_view key, std::string_view sealed)
{
    if (key.size() != crypto_secretbox_KEYBYTES) throw std::runtime_error("server key has the wrong size");
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        throw std::runtime_error("stored record is too short");
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                   reinterpret_cast<const unsigned char*>(key.data())) != 0)
        throw std::runtime_error("stored record does not open with the server key");
    return out;
}

PasswordCost PasswordCost::test() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

std::string hashPassword(std::string_view password, const PasswordCost& cost)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opsLimit, cost.memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

bool verifyPassword(std::string_view hash, std::string_view password)
{
    const std::string stored(hash); // crypto_pwhash_str_verify wants a NUL-terminated string
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

} // namespace quillo::server
