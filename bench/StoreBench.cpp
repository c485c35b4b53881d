// One saveAccount (a replacement, so that the vault keeps its size) on vaults of different sizes. Each
// change rewrites and syncs the whole file, so the figure depends on the disk under the temporary folder.
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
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

} // namespace
