#include "bench/HmacReferences.h"

#include "app/vault/Base32.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <stdexcept>

namespace quillo::bench {

namespace {

void bigEndian(quint64 counter, unsigned char* message)
{
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
}

} // namespace

QString algorithmName(Algorithm algorithm)
{
    switch (algorithm) {
    case Algorithm::SHA256:
        return QStringLiteral("SHA256");
    case Algorithm::SHA512:
        return QStringLiteral("SHA512");
    case Algorithm::MD5:
        return QStringLiteral("MD5");
    case Algorithm::SHA1:
        break;
    }
    return QStringLiteral("SHA1");
}

QString benchSecret(Algorithm algorithm)
{
    const QByteArray seed = QByteArrayLiteral("1234567890").repeated(7);
    const int length = algorithm == Algorithm::SHA512 ? 64 : algorithm == Algorithm::SHA256 ? 32 : 20;
    return base32Encode(seed.left(length));
}

QStringList manySecrets(Algorithm algorithm, int count)
{
    const int length = algorithm == Algorithm::SHA512 ? 64 : algorithm == Algorithm::SHA256 ? 32 : 20;
    QStringList secrets;
    for (int i = 0; i < count; ++i)
        secrets.append(base32Encode(QByteArray::number(i).repeated(64).left(length)));
    return secrets;
}

size_t oneShotHmac(Algorithm algorithm, const QByteArray& key, quint64 counter, unsigned char* out)
{
    const EVP_MD* md = algorithm == Algorithm::SHA512   ? EVP_sha512()
                       : algorithm == Algorithm::SHA256 ? EVP_sha256()
                                                        : EVP_sha1();
    unsigned char message[8];
    bigEndian(counter, message);
    unsigned int length = 0;
    HMAC(md, key.constData(), int(key.size()), message, sizeof message, out, &length);
    return length;
}

ReusedHmac::ReusedHmac(Algorithm algorithm, const QByteArray& key)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m_context = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    const QByteArray digest = algorithmName(algorithm).toLatin1();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest.constData()), 0),
        OSSL_PARAM_construct_end()};
    if (m_context == nullptr ||
        EVP_MAC_init(m_context, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()),
                     params) != 1)
        throw std::runtime_error("HMAC set-up failed");
}

ReusedHmac::~ReusedHmac() { EVP_MAC_CTX_free(m_context); }

size_t ReusedHmac::compute(quint64 counter, unsigned char* out)
{
    unsigned char message[8];
    bigEndian(counter, message);
    size_t length = 0;
    // A null key restarts the context with the key it already holds.
    EVP_MAC_init(m_context, nullptr, 0, nullptr);
    EVP_MAC_update(m_context, message, sizeof message);
    EVP_MAC_final(m_context, out, &length, EVP_MAX_MD_SIZE);
    return length;
}

} // namespace quillo::bench
