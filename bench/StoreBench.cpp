// One saveAccount (a replacement, so that the vault keeps its size) on vaults of different sizes. Each
// change rewrites and syncs the whole file, so the figure depends on the disk under the temporary folder.
#include "app/transfer/AccountImporter.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace quillo;

namespace {

Account benchAccount(int i)
{
    Account account;
    account.id = QStringLiteral("account-%1").arg(i);
    account.name = QStringLiteral("user%1@example.com").arg(i);
    account.issuer = QStringLiteral("Issuer %1").arg(i % 50);
    account.secret = QStringLiteral("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    return account;
}

void BM_SaveAccount(benchmark::State& state)
{
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
    VaultRepository repository(store);
    const int size = int(state.range(0));
    QList<Account> accounts;
    for (int i = 0; i < size; ++i)
        accounts.append(benchAccount(i));
    const std::string text = accountsToJsonText(accounts).toStdString();
    QCoro::waitFor(store.updateDocument([text](StoreDocument& document) {
        document["account_vaults_v2"][""] = text;
        document["accounts_list_v1"] = text;
    }));

    int next = 0;
    for (auto _ : state)
        QCoro::waitFor(repository.saveAccount(benchAccount(next++ % size)));
    state.SetLabel(std::to_string(size) + " accounts");
}

BENCHMARK(BM_SaveAccount)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// One import of N new accounts into an empty vault of a signed-in user (so each gets a pending entry):
// one change and one write, whatever N. Goal: 10,000 accounts in well under a second.
void BM_ImportAccounts(benchmark::State& state)
{
    const int size = int(state.range(0));
    QList<Account> incoming;
    for (int i = 0; i < size; ++i)
        incoming.append(benchAccount(i));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<QTemporaryDir>();
        auto store = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir->path()),
                                                  &VaultRepository::migrateVaults);
        auto repository = std::make_unique<VaultRepository>(*store);
        QCoro::waitFor(repository->saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
        state.ResumeTiming();
        const ImportOutcome outcome = QCoro::waitFor(importAccounts(*repository, incoming));
        benchmark::DoNotOptimize(outcome);
    }
    state.SetLabel(std::to_string(size) + " accounts");
}

BENCHMARK(BM_ImportAccounts)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
