#pragma once

#include "app/vault/Account.h"

#include <QByteArray>

#include <cstddef>

struct evp_mac_ctx_st;

namespace quillo::bench {

// The two yardsticks for one code's HMAC: OpenSSL's one-shot HMAC(), which fetches and sets up its
// algorithms on every call, and an HMAC context keyed once and reused, the floor that no code can beat.
size_t oneShotHmac(Algorithm algorithm, const QByteArray& key, quint64 counter, unsigned char* out);

class ReusedHmac
{
public:
    ReusedHmac(Algorithm algorithm, const QByteArray& key);
    ~ReusedHmac();
    ReusedHmac(const ReusedHmac&) = delete;
    ReusedHmac& operator=(const ReusedHmac&) = delete;
    size_t compute(quint64 counter, unsigned char* out);

private:
    evp_mac_ctx_st* m_context = nullptr;
};

// The secrets the benchmarks use: the RFC 6238 seeds (20, 32 and 64 bytes) as Base32 text.
QString benchSecret(Algorithm algorithm);
QString algorithmName(Algorithm algorithm);
// `count` different secrets of the algorithm's seed length.
QStringList manySecrets(Algorithm algorithm, int count);

} // namespace quillo::bench
