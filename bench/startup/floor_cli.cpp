// A floor for `quillo-cli code`: the least a program built on QtCore and OpenSSL does for one code. It
// loads both libraries, starts OpenSSL as quillo-cli does, takes its argument as a QString and prints one
// HMAC-SHA1 of it; no store, no accounts. Whatever quillo-cli costs above this is its own.
#include <QString>

#include <cstdio>
#include <openssl/crypto.h>
#include <openssl/evp.h>

int main(int argc, char** argv)
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                        nullptr);
    const QByteArray message = QString::fromLocal8Bit(argc > 1 ? argv[1] : "").toUtf8();
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    static const unsigned char key[] = "12345678901234567890";
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key, sizeof key - 1,
                   reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), mac,
                   sizeof mac, &length))
        return 1;
    std::printf("%06u\n", unsigned(((mac[length - 1] & 0x0f) * 7919u) % 1000000u));
    return 0;
}
