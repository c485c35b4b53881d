// One saveAccount (a replacement, so that the vault keeps its size) on vaults of different sizes. Each
// change rewrites and syncs the whole file, so the figure depends on the disk under the temporary folder.
#include "app/common/Json.h"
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

// One import of N new accounts into an empty vault, signed in (each account then gets a pending entry for
// the service) or not: one change and one write, whatever N. Goal: 10,000 accounts in well under a second,
// and signed in within 1.3 times the figure signed out.
void BM_ImportAccounts(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool signedIn = state.range(1) != 0;
    QList<Account> incoming;
    for (int i = 0; i < size; ++i)
        incoming.append(benchAccount(i));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<QTemporaryDir>();
        auto store = std::make_unique<LocalStore>(LocalStore::fixedDirectory(dir->path()),
                                                  &VaultRepository::migrateVaults);
        auto repository = std::make_unique<VaultRepository>(*store);
        if (signedIn)
            QCoro::waitFor(
                repository->saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
        state.ResumeTiming();
        const ImportOutcome outcome = QCoro::waitFor(importAccounts(*repository, incoming));
        benchmark::DoNotOptimize(outcome);
    }
    state.SetLabel(std::to_string(size) + (signedIn ? " accounts, signed in" : " accounts, signed out"));
}

BENCHMARK(BM_ImportAccounts)
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({30'000, 0})
    ->Args({30'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Reading the store as a start or `quillo-cli list` does: the file, its document, the active vault's
// accounts. Two stores that differ in one account take turns, so that no read is answered from the previous
// one. Signed in, every account has a pending entry for the service (an import before its first push); the
// goal is a read within 1.3 times the one signed out.
void BM_LoadAccounts(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool signedIn = state.range(1) != 0;
    QTemporaryDir dirs[2];
    for (int which = 0; which < 2; ++which) {
        QList<Account> accounts;
        for (int i = 0; i < size; ++i)
            accounts.append(benchAccount(i + which * (i == 0 ? 1'000'000 : 0)));
        LocalStore store(LocalStore::fixedDirectory(dirs[which].path()), &VaultRepository::migrateVaults);
        VaultRepository repository(store);
        if (signedIn)
            QCoro::waitFor(repository.saveSession(QStringLiteral("token"), QStringLiteral("me@example.com")));
        QCoro::waitFor(repository.saveAccounts(accounts));
    }
    int turn = 0;
    for (auto _ : state) {
        LocalStore store(LocalStore::fixedDirectory(dirs[turn++ % 2].path()),
                         &VaultRepository::migrateVaults);
        store.setWritable(false);
        VaultRepository repository(store);
        benchmark::DoNotOptimize(QCoro::waitFor(repository.loadAccounts()));
    }
    state.SetLabel(std::to_string(size) + (signedIn ? " accounts, signed in" : " accounts, signed out"));
}

BENCHMARK(BM_LoadAccounts)
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({30'000, 0})
    ->Args({30'000, 1})
    ->Unit(benchmark::kMillisecond);

// The store's text through parseJson (the quick reader) beside nlohmann's own parser, the earlier reader.
std::string vaultText(int size);

std::string storeText(int size)
{
    const std::string text = vaultText(size);
    nlohmann::ordered_json document;
    document["account_vaults_v2"][""] = text;
    document["active_vault_owner_v2"] = "";
    document["accounts_list_v1"] = text;
    return document.dump(2);
}

std::string vaultText(int size)
{
    QList<Account> accounts;
    for (int i = 0; i < size; ++i)
        accounts.append(benchAccount(i));
    return accountsToJsonText(accounts).toStdString();
}

template <typename Parse> void parseLoop(benchmark::State& state, const std::string& text, Parse parse)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parse(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

nlohmann::ordered_json quickParse(const std::string& text) { return parseJson(text); }
nlohmann::ordered_json nlohmannParse(const std::string& text) { return nlohmann::ordered_json::parse(text); }

void BM_ParseStoreText(benchmark::State& state)
{
    parseLoop(state, storeText(int(state.range(0))), quickParse);
}
void BM_ParseStoreTextNlohmann(benchmark::State& state)
{
    parseLoop(state, storeText(int(state.range(0))), nlohmannParse);
}
void BM_ParseVaultText(benchmark::State& state)
{
    parseLoop(state, vaultText(int(state.range(0))), quickParse);
}
void BM_ParseVaultTextNlohmann(benchmark::State& state)
{
    parseLoop(state, vaultText(int(state.range(0))), nlohmannParse);
}

BENCHMARK(BM_ParseStoreText)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStoreTextNlohmann)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseVaultText)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseVaultTextNlohmann)->Arg(10'000)->Unit(benchmark::kMillisecond);

} // namespace
