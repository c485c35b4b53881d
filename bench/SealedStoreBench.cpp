// The sealed store: one unlock at the default key-derivation cost (goal: about half a second on this
// machine), and one change of a 10,000-account vault sealed against the same change of the plain one (goal:
// at most 1.2 times the plain figure plus the cipher's own cost, which BM_SealOnly measures apart). Each
// change rewrites and syncs the whole file, so the figures depend on the disk under the temporary folder.
// Note the load average (uptime) beside any figure: on a shared machine above 2 they are not comparable.
#include "app/common/Json.h"
#include "app/vault/LocalStore.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/VaultRepository.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace quillo;

namespace {

constexpr int kAccounts = 10'000;

Account benchAccount(int i)
{
    Account account;
    account.id = QStringLiteral("account-%1").arg(i);
    account.name = QStringLiteral("user%1@example.com").arg(i);
    account.issuer = QStringLiteral("Issuer %1").arg(i % 50);
    account.secret = QStringLiteral("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    return account;
}

void fill(LocalStore& store)
{
    QList<Account> accounts;
    for (int i = 0; i < kAccounts; ++i)
        accounts.append(benchAccount(i));
    const std::string text = accountsToJsonText(accounts).toStdString();
    QCoro::waitFor(store.updateDocument([text](StoreDocument& document) {
        document["account_vaults_v2"][""] = text;
        document["accounts_list_v1"] = text;
    }));
}

void BM_UnlockDefaultCost(benchmark::State& state)
{
    const NewPasswordSlot slot = preparePasswordSlot("a password of some length", defaultKdfCost());
    const crypto::SecretBytes master = crypto::randomSecret(crypto::kKeyBytes);
    SealedHeader header;
    header.password = wrapForPassword(slot, master);
    for (auto _ : state) {
        const crypto::SecretBytes opened =
            header.openWithPassword("a password of some length", defaultKdfCost());
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetLabel(std::to_string(defaultKdfCost().passes) + " passes, " +
                   std::to_string(defaultKdfCost().memoryBytes >> 20) + " MiB");
}
BENCHMARK(BM_UnlockDefaultCost)->Unit(benchmark::kMillisecond)->Iterations(5);

// One saveAccount (a replacement) on a 10,000-account vault, plain (0) or sealed (1).
void BM_SaveAccount10k(benchmark::State& state)
{
    const bool sealed = state.range(0) != 0;
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    store.setKdfCost({1, 64 * 1024}); // the derivation happens once, outside the loop
    VaultRepository repository(store);
    fill(store);
    if (sealed) store.protect(preparePasswordSlot("a password of some length", store.kdfCost()));
    int next = 0;
    for (auto _ : state)
        QCoro::waitFor(repository.saveAccount(benchAccount(next++ % kAccounts)));
    state.SetLabel(sealed ? "sealed" : "plain");
}
BENCHMARK(BM_SaveAccount10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cipher's own cost in a sealed write: the envelope of a 10,000-account document, without the disk.
void BM_SealOnly10k(benchmark::State& state)
{
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    fill(store);
    const QByteArray plain = dumpJson(*QCoro::waitFor(store.readDocument()), 2);
    const crypto::SecretBytes master = crypto::randomSecret(crypto::kKeyBytes);
    SealedHeader header;
    header.password = wrapForPassword(preparePasswordSlot("p", {1, 64 * 1024}), master);
    for (auto _ : state) {
        const QByteArray sealed =
            writeSealedEnvelope(header, master, std::string_view(plain.constData(), size_t(plain.size())));
        benchmark::DoNotOptimize(sealed.constData());
    }
    state.SetLabel(std::to_string(plain.size() / 1024) + " KiB");
}
BENCHMARK(BM_SealOnly10k)->Unit(benchmark::kMillisecond);

} // namespace
