/*
 * Wraps libsodium's Argon2id, XChaCha20-Poly1305, Base64 and random generator around guarded
 * buffers. A password and salt become a key in deriveKey; seal and open then use that key with a
 * nonce and associated data that must be the same in both. Wrong sizes raise StateError in
 * deriveKey and seal, whereas open returns nothing, just as for a failed authentication.
 */
#include "app/common/Crypto.h"

#include "app/common/Errors.h"

#include <cstring>
#include <new>
#include <sodium.h>
#include <sys/prctl.h>
#include <utility>

namespace quillo::crypto {

namespace {

static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kSaltBytes == crypto_pwhash_argon2id_SALTBYTES);

void ensureInitialized()
{
    // Thread-safe and idempotent in libsodium; the function-local static runs it once per process.
    static const bool ready = ::sodium_init() >= 0;
    // sodium_init gives 1 when the library was already set up, so only a negative result is a
    // failure; it is kept, and later calls throw too.
    if (!ready) throw StateError(QStringLiteral("无法初始化加密库 libsodium。"));
}

const unsigned char* bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}
const unsigned char* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

} // namespace

SecretBytes::SecretBytes(size_t size)
{
    ensureInitialized();
    // sodium_malloc(0) is valid but returns a distinct pointer; keep one byte so data() is never null.
    m_data = static_cast<unsigned char*>(::sodium_malloc(size == 0 ? 1 : size));
    if (!m_data) throw std::bad_alloc();
    ::sodium_memzero(m_data, size == 0 ? 1 : size);
    m_size = size;
}

SecretBytes::SecretBytes(const char* data, size_t size) : SecretBytes(size)
{
    if (size) std::memcpy(m_data, data, size);
}

SecretBytes::~SecretBytes()
{
    if (m_data) ::sodium_free(m_data); // wipes before it releases
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    // A self-move would otherwise free the buffer and then store the freed pointer back.
    if (this != &other) {
        if (m_data) ::sodium_free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretBytes SecretBytes::copy() const { return SecretBytes(reinterpret_cast<const char*>(m_data), m_size); }

bool SecretBytes::operator==(const SecretBytes& other) const
{
    if (m_size != other.m_size) return false;
    // The time sodium_memcmp takes does not tell where the contents differ. Two empty secrets are
    // equal without the call, as their pointers may be null.
    return m_size == 0 || ::sodium_memcmp(m_data, other.m_data, m_size) == 0;
}

void SecretBytes::truncate(size_t size)
{
    // The cut-off tail is wiped at once; a size not below the current one changes nothing.
    if (size < m_size) {
        ::sodium_memzero(m_data + size, m_size - size);
        m_size = size;
    }
}

void wipe(void* data, size_t size)
{
    if (data && size) ::sodium_memzero(data, size);
}

void wipe(QByteArray& bytes)
{
    // data() detaches a shared copy first, which would leave the shared bytes unwiped: only the sole owner
    // wipes in place.
    if (!bytes.isDetached()) {
        bytes.clear();
        return;
    }
    wipe(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

SecretBytes toBase64(const SecretBytes& secret)
{
    ensureInitialized();
    const size_t length = sodium_base64_encoded_len(secret.size(), sodium_base64_VARIANT_ORIGINAL);
    SecretBytes text(length); // the encoded length counts the NUL
    ::sodium_bin2base64(reinterpret_cast<char*>(text.data()), length, secret.data(), secret.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    // Three secret bytes give a length of 5: four characters and the NUL, which leaves the visible
    // size here but stays in the buffer as a zero byte.
    text.truncate(length - 1);
    return text;
}

std::optional<SecretBytes> fromBase64(std::string_view text)
{
    ensureInitialized();
    // Four characters decode to at most three bytes, and the extra 3 cover the remainder the
    // division drops: 10 characters get 10 / 4 * 3 + 3 = 9 bytes of room.
    SecretBytes bytes(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder may report success after stopping at a character it cannot
    // read, so the end must also be the end of the text. No characters are ignored: a line break
    // makes the text invalid.
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.truncate(length);
    return bytes;
}

QByteArray randomBytes(size_t size)
{
    ensureInitialized();
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    ::randombytes_buf(bytes.data(), size);
    return bytes;
}

SecretBytes randomSecret(size_t size)
{
    SecretBytes secret(size);
    ::randombytes_buf(secret.data(), size);
    return secret;
}

SecretBytes deriveKey(std::string_view password, const QByteArray& salt, KdfCost cost)
{
    ensureInitialized();
    // The 64-bit memory figure must fit size_t, or the cast below would cut it and derive the key
    // at another cost.
    if (salt.size() != qsizetype(kSaltBytes) || cost.passes < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
        cost.memoryBytes < crypto_pwhash_argon2id_MEMLIMIT_MIN || cost.memoryBytes > SIZE_MAX)
        throw StateError(QStringLiteral("密钥派生参数无效。"));
    SecretBytes key(kKeyBytes);
    if (::crypto_pwhash(key.data(), key.size(), password.data(), password.size(), bytesOf(salt), cost.passes,
                        size_t(cost.memoryBytes), crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw StateError(
            QStringLiteral("无法派生密钥：内存不足（需要 %1 MiB）。").arg(cost.memoryBytes / (1024 * 1024)));
    }
    return key;
}

// The caller must give a fresh nonce for each message under the same key, since a repeated one
// breaks both secrecy and authentication; only its length is checked here.
QByteArray seal(const SecretBytes& key, const QByteArray& nonce, std::string_view plaintext,
                std::string_view associatedData)
{
    ensureInitialized();
    if (key.size() != kKeyBytes || nonce.size() != qsizetype(kNonceBytes))
        throw StateError(QStringLiteral("加密参数无效。"));
    QByteArray sealed(qsizetype(plaintext.size() + kTagBytes), Qt::Uninitialized);
    unsigned long long length = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &length, bytesOf(plaintext), plaintext.size(),
        bytesOf(associatedData), associatedData.size(), nullptr, bytesOf(nonce), key.data());
    sealed.truncate(qsizetype(length));
    return sealed;
}

std::optional<SecretBytes> open(const SecretBytes& key, const QByteArray& nonce, std::string_view ciphertext,
                                std::string_view associatedData)
{
    ensureInitialized();
    // The tag check must come before the subtraction below, which would wrap around for a shorter
    // ciphertext. Exactly 16 bytes pass and, if authentic, open to an empty secret.
    if (key.size() != kKeyBytes || nonce.size() != qsizetype(kNonceBytes) || ciphertext.size() < kTagBytes)
        return std::nullopt;
    SecretBytes plain(ciphertext.size() - kTagBytes);
    unsigned long long length = 0;
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, bytesOf(ciphertext),
                                                     ciphertext.size(), bytesOf(associatedData),
                                                     associatedData.size(), bytesOf(nonce), key.data()) != 0)
        return std::nullopt;
    plain.truncate(size_t(length));
    return plain;
}

void makeProcessUndumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// The kernel can also report 2 (dumps readable by root alone), which counts as not dumpable here.
bool isProcessDumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

} // namespace quillo::crypto
