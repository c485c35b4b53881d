// One code per algorithm beside the two HMAC yardsticks.
#include "app/vault/Base32.h"
#include "app/vault/Totp.h"
#include "bench/HmacReferences.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

using namespace quillo;
using namespace quillo::bench;

namespace {

// Counted in microseconds: the HMAC benchmarks divide it by 30'000'000, one 30-second step, so
// their first counter is 56'666'666.
constexpr qint64 kNow = 1'700'000'000'000'000;

void BM_GenerateCode(benchmark::State& state)
{
    const auto algorithm = static_cast<Algorithm>(state.range(0));
    const QString secret = benchSecret(algorithm);
    const QString name = algorithmName(algorithm);
    const Clock clock = ManualClock(kNow).clock();
    // Secret and instant stay the same from pass to pass, so whatever the generator keeps for a
    // secret it has already keyed is reused here, unlike in the next benchmark.
    for (auto _ : state)
        benchmark::DoNotOptimize(generateCode(clock, secret, 30, 6, name));
    state.SetLabel(name.toStdString());
}

// Every call with a secret the generator has not keyed yet (more secrets than it keeps).
void BM_GenerateCodeNewSecrets(benchmark::State& state)
{
    const auto algorithm = static_cast<Algorithm>(state.range(0));
    const QStringList secrets = manySecrets(algorithm, 1000);
    const QString name = algorithmName(algorithm);
    const Clock clock = ManualClock(kNow).clock();
    qsizetype next = 0;
    // The index wraps round the list, so a secret comes back only after the 999 others; with a
    // short list the generator could still have it keyed.
    for (auto _ : state)
        benchmark::DoNotOptimize(generateCode(clock, secrets[next++ % secrets.size()], 30, 6, name));
    state.SetLabel(name.toStdString());
}

void BM_OneShotHmac(benchmark::State& state)
{
    const auto algorithm = static_cast<Algorithm>(state.range(0));
    // Decoded before the loop, so the figure leaves out the Base32 work, while generateCode above
    // is handed the secret as text.
    const QByteArray key = base32DecodeKey(benchSecret(algorithm));
    unsigned char out[EVP_MAX_MD_SIZE];
    quint64 counter = kNow / 30'000'000;
    for (auto _ : state)
        benchmark::DoNotOptimize(oneShotHmac(algorithm, key, counter++, out));
    state.SetLabel(algorithmName(algorithm).toStdString());
}

void BM_ReusedHmacContext(benchmark::State& state)
{
    const auto algorithm = static_cast<Algorithm>(state.range(0));
    // Keyed once, outside the loop, so the passes time compute on a context that already exists.
    ReusedHmac hmac(algorithm, base32DecodeKey(benchSecret(algorithm)));
    unsigned char out[EVP_MAX_MD_SIZE];
    quint64 counter = kNow / 30'000'000;
    for (auto _ : state)
        benchmark::DoNotOptimize(hmac.compute(counter++, out));
    state.SetLabel(algorithmName(algorithm).toStdString());
}

// Begins without `->` because each use supplies it. The algorithm travels as an int and is cast
// back from state.range(0).
#define QUILLO_ALGORITHMS Arg(int(Algorithm::SHA1))->Arg(int(Algorithm::SHA256))->Arg(int(Algorithm::SHA512))
BENCHMARK(BM_GenerateCode)->QUILLO_ALGORITHMS;
BENCHMARK(BM_GenerateCodeNewSecrets)->QUILLO_ALGORITHMS;
BENCHMARK(BM_OneShotHmac)->QUILLO_ALGORITHMS;
BENCHMARK(BM_ReusedHmacContext)->QUILLO_ALGORITHMS;

} // namespace
