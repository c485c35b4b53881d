#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Password hashing and the cipher of the sealed store, through libsodium; the only header that names it.
// OpenSSL stays for the codes' HMAC and the peers' export formats.
namespace quillo::crypto {

// Bytes that hold a key or a password: in libsodium's guarded memory (guard pages around, locked into RAM
// where the system allows, never swapped out by choice) and wiped when released. Move-only.
class SecretBytes
{
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size); // zero-filled
    SecretBytes(const char* data, size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_data), m_size}; }
    SecretBytes copy() const;
    // Constant time.
    bool operator==(const SecretBytes& other) const;

    // Shortens the visible size (the memory stays until release); `size` must not exceed size().
    void truncate(size_t size);

private:
    unsigned char* m_data = nullptr;
    size_t m_size = 0;
};

// Wipes memory that held a secret outside SecretBytes (a dumped document, a password typed into Qt).
void wipe(void* data, size_t size);
void wipe(QByteArray& bytes);

// Base64 (standard alphabet, padded) of a secret, in guarded memory (a C string: a NUL follows size()).
SecretBytes toBase64(const SecretBytes& secret);
// The bytes of Base64 text into guarded memory; absent when the text is not Base64.
std::optional<SecretBytes> fromBase64(std::string_view text);

// Fresh random bytes from the system's generator.
QByteArray randomBytes(size_t size);
SecretBytes randomSecret(size_t size);

inline constexpr size_t kKeyBytes = 32;   // XChaCha20-Poly1305 and every key derived for it
inline constexpr size_t kNonceBytes = 24; // XChaCha20: random nonces never collide in practice
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSaltBytes = 16;

// The cost of one Argon2id derivation: passes over memory, and the memory in bytes.
struct KdfCost
{
    std::uint64_t passes = 0;
    std::uint64_t memoryBytes = 0;

    // The work one derivation does, to compare two costs: passes times memory.
    double work() const { return double(passes) * double(memoryBytes); }
    bool operator==(const KdfCost&) const = default;
};

// Argon2id (version 1.3) of `password` with `salt` (kSaltBytes) at `cost`: a kKeyBytes key. Slow by design
// (about half a second at the default cost); runs on any thread. Raises StateError when the memory cannot be
// had.
SecretBytes deriveKey(std::string_view password, const QByteArray& salt, KdfCost cost);

// XChaCha20-Poly1305 (IETF): `plaintext` sealed under `key` (kKeyBytes) with `nonce` (kNonceBytes), the
// associated data authenticated too. The result is the ciphertext followed by its tag.
QByteArray seal(const SecretBytes& key, const QByteArray& nonce, std::string_view plaintext,
                std::string_view associatedData);
// The opposite; absent when the key is wrong or any byte of ciphertext, tag, nonce or associated data
// changed. The plaintext lands in guarded memory.
std::optional<SecretBytes> open(const SecretBytes& key, const QByteArray& nonce, std::string_view ciphertext,
                                std::string_view associatedData);

// Makes this process not dumpable: no core file, no ptrace or /proc/PID/mem by other processes of the same
// user. Kept for the rest of the process once set (what was decrypted may linger in freed memory).
void makeProcessUndumpable();
bool isProcessDumpable();

} // namespace quillo::crypto
