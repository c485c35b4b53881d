#include "app/vault/Totp.h"

#include "app/common/Errors.h"
#include "app/vault/Base32.h"

#include <array>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unordered_map>

namespace quillo {

namespace {

struct MacContextFree
{
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

const char* digestName(Algorithm algorithm)
{
    switch (algorithm) {
    case Algorithm::SHA256:
        return "SHA256";
    case Algorithm::SHA512:
        return "SHA512";
    case Algorithm::MD5:
        return "MD5";
    case Algorithm::SHA1:
        break;
    }
    return "SHA1";
}

// One HMAC context per hash, with its digest fetched and set once per process. OpenSSL 3 spends most of
// a one-shot HMAC in fetching and setting up the algorithms; this is done here once.
struct Templates
{
    std::array<EVP_MAC_CTX*, 4> contexts{};

    Templates()
    {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr) return;
        for (const Algorithm algorithm :
             {Algorithm::SHA1, Algorithm::SHA256, Algorithm::SHA512, Algorithm::MD5}) {
            EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                       OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(algorithm)), 0),
                                   OSSL_PARAM_construct_end()};
            if (context != nullptr && EVP_MAC_CTX_set_params(context, params) != 1) {
                EVP_MAC_CTX_free(context);
                context = nullptr;
            }
            contexts[size_t(algorithm)] = context;
        }
        EVP_MAC_free(mac); // the contexts hold their own references
    }
    // Kept until the process ends: OpenSSL may already be cleaned up when static objects are destroyed.
};

const Templates& templates()
{
    static const Templates* instance = new Templates; // thread-safe, intentionally never freed
    return *instance;
}

// Decodes the secret upper-cased into `buffer` (or `heap` when it is long); -1 when it is not Base32.
qsizetype decodeSecret(const QString& secret, unsigned char* buffer, qsizetype capacity, QByteArray& heap,
                       unsigned char*& key)
{
    const auto decodeInto = [&](QStringView text, bool foldAscii) {
        unsigned char* out = buffer;
        if (base32KeyCapacity(text.size()) > capacity) {
            heap.resize(base32KeyCapacity(text.size()));
            out = reinterpret_cast<unsigned char*>(heap.data());
        }
        key = out;
        return base32DecodeKeyInto(text, foldAscii, out);
    };
    // For ASCII text, upper-casing is the same as reading lower-case letters as capitals.
    const qsizetype length = decodeInto(secret, true);
    if (length >= 0) return length;
    for (const QChar c : secret) {
        if (c.unicode() >= 128) return decodeInto(secret.toUpper(), false);
    }
    return -1;
}

// This thread's HMAC contexts, each keyed with one recently used secret. The home screen asks for the
// codes of the same accounts every second, and re-keying an OpenSSL HMAC context costs about as much as
// the whole HMAC after it: a known secret only restarts its keyed context. Bounded: cleared when full.
constexpr size_t kKeyedContextsPerHash = 256;

EVP_MAC_CTX* keyedContext(Algorithm hash, const QString& secret)
{
    thread_local std::array<std::unordered_map<QString, MacContext>, 4> cache;
    auto& contexts = cache[size_t(hash)];
    if (const auto known = contexts.find(secret); known != contexts.end()) {
        if (EVP_MAC_init(known->second.get(), nullptr, 0, nullptr) != 1)
            throw StateError(QStringLiteral("无法计算验证码。"));
        return known->second.get();
    }

    unsigned char buffer[128];
    QByteArray heap;
    unsigned char* key = nullptr;
    const qsizetype keyLength = decodeSecret(secret, buffer, sizeof buffer, heap, key);
    if (keyLength < 0) throw FormatError(QStringLiteral("Invalid Base32 characters"));

    EVP_MAC_CTX* source = templates().contexts[size_t(hash)];
    MacContext context(source != nullptr ? EVP_MAC_CTX_dup(source) : nullptr);
    const bool keyed = context && EVP_MAC_init(context.get(), key, size_t(keyLength), nullptr) == 1;
    OPENSSL_cleanse(key, size_t(keyLength));
    if (!keyed) throw StateError(QStringLiteral("无法计算验证码。"));

    if (contexts.size() >= kKeyedContextsPerHash) contexts.clear();
    return contexts.emplace(secret, std::move(context)).first->second.get();
}

// Division rounding towards minus infinity: a time before 1970 belongs to the step that began before it, the
// same step for the code and for its countdown. `divisor` is at least 1.
qint64 floorDivide(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

qint64 clockSeconds(const Clock& clock) { return floorDivide(clock(), 1'000'000); }

} // namespace

std::optional<Algorithm> algorithmFromText(const QString& text)
{
    // The common ASCII texts are compared without Qt's case folding, which runs once a second for every
    // account on screen.
    const auto upper = [](char16_t u) { return u >= 'a' && u <= 'z' ? char16_t(u - 32) : u; };
    const char16_t* c = QStringView(text).utf16();
    bool ascii = true;
    for (const QChar ch : text)
        ascii = ascii && ch.unicode() < 128;
    if (ascii) {
        if (text.size() == 4 && upper(c[0]) == 'S' && upper(c[1]) == 'H' && upper(c[2]) == 'A' && c[3] == '1')
            return Algorithm::SHA1;
        if (text.size() == 3 && upper(c[0]) == 'M' && upper(c[1]) == 'D' && c[2] == '5')
            return Algorithm::MD5;
        if (text.size() == 6 && upper(c[0]) == 'S' && upper(c[1]) == 'H' && upper(c[2]) == 'A') {
            if (c[3] == '2' && c[4] == '5' && c[5] == '6') return Algorithm::SHA256;
            if (c[3] == '5' && c[4] == '1' && c[5] == '2') return Algorithm::SHA512;
        }
        return std::nullopt;
    }
    // Characters whose capitals are ASCII (such as U+017F, long s).
    const QString name = text.toUpper();
    if (name == QLatin1String("SHA1")) return Algorithm::SHA1;
    if (name == QLatin1String("SHA256")) return Algorithm::SHA256;
    if (name == QLatin1String("SHA512")) return Algorithm::SHA512;
    if (name == QLatin1String("MD5")) return Algorithm::MD5;
    return std::nullopt;
}

QString generateCode(const Clock& clock, const QString& secret, qint64 period, qint64 digits,
                     const QString& algorithm)
{
    const std::optional<Algorithm> known = algorithmFromText(algorithm);
    if (!known) throw FormatError(QStringLiteral("不支持的算法。"));
    const Algorithm hash = *known;
    if (period < 1) throw FormatError(QStringLiteral("验证码周期必须至少为 1 秒。"));
    if (digits < 1) throw FormatError(QStringLiteral("验证码位数至少为 1 位。"));
    if (digits > 10) throw FormatError(QStringLiteral("验证码位数不能超过 10 位。"));

    quint64 counter = quint64(floorDivide(clockSeconds(clock), period));
    unsigned char message[8];
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }

    EVP_MAC_CTX* context = keyedContext(hash, secret);
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t digestLength = 0;
    if (EVP_MAC_update(context, message, sizeof message) != 1 ||
        EVP_MAC_final(context, digest, &digestLength, sizeof digest) != 1 || digestLength < 16)
        throw StateError(QStringLiteral("无法计算验证码。"));

    // Dynamic truncation (RFC 4226, 5.3). The offset reaches up to byte 18, past the end of a 16-byte MD5
    // digest: no code is defined there, and none is shown rather than one read from beyond the digest.
    const unsigned offset = digest[digestLength - 1] & 0x0F;
    if (offset + 4 > digestLength) throw FormatError(QStringLiteral("此时刻没有 HMAC-MD5 验证码。"));
    const quint64 truncated = (quint64(digest[offset] & 0x7F) << 24) | (quint64(digest[offset + 1]) << 16) |
                              (quint64(digest[offset + 2]) << 8) | quint64(digest[offset + 3]);
    quint64 modulus = 1;
    for (qint64 i = 0; i < digits; ++i)
        modulus *= 10;
    quint64 number = truncated % modulus;

    char16_t text[10];
    for (qint64 i = digits - 1; i >= 0; --i) {
        text[i] = char16_t(u'0' + number % 10);
        number /= 10;
    }
    return QString(reinterpret_cast<const QChar*>(text), qsizetype(digits));
}

std::optional<QString> codeForAccount(const Clock& clock, const Account& account)
{
    try {
        return generateCode(clock, account.secret, account.period, account.digits, account.algorithm);
    } catch (const QuilloError&) {
        return std::nullopt;
    }
}

qint64 secondsRemaining(const Clock& clock, qint64 period)
{
    if (period < 1) return 0;
    const qint64 seconds = clockSeconds(clock);
    return period - (seconds - floorDivide(seconds, period) * period);
}

QString groupCode(const QString& code)
{
    if (code.size() != 6 && code.size() != 8) return code;
    const qsizetype half = code.size() / 2;
    return code.left(half) + QLatin1Char(' ') + code.mid(half);
}

} // namespace quillo
