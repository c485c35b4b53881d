// Instruction counts of the vault's hot paths, for callgrind (bench/callgrind.sh): each measured loop runs
// between CALLGRIND_ZERO_STATS and CALLGRIND_DUMP_STATS_AT, after a warm-up that leaves out the one-time
// set-up. Outside valgrind it only runs the loops.
#include "app/vault/Base32.h"
#include "app/vault/LocalStore.h"
#include "app/vault/Totp.h"
#include "app/vault/VaultRepository.h"
#include "bench/HmacReferences.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include <algorithm>
#include <cstdio>
#include <string>

using namespace quillo;
using namespace quillo::bench;

namespace {

std::string g_filter; // only the measurements whose names start with this

template <typename Operation> void measure(const std::string& name, int iterations, Operation operation)
{
    // A prefix test: rfind from position 0 can match only at the start. An empty filter matches
    // there too, so without an argument every measurement runs.
    if (name.rfind(g_filter, 0) != 0) return;
    // At most ten warm-up runs, and the measured loop starts again at 0, so the operation sees the
    // first indices twice. With 5 iterations that makes 5 warm-up and 5 measured runs.
    for (int i = 0; i < std::min(iterations, 10); ++i)
        operation(i);
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < iterations; ++i)
        operation(i);
    const std::string label = name + " x" + std::to_string(iterations); // must outlive the request
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) g_filter = argv[1];
    constexpr int kCodes = 1000;
    for (const Algorithm algorithm : {Algorithm::SHA1, Algorithm::SHA256, Algorithm::SHA512}) {
        const QString name = algorithmName(algorithm);
        const QString secret = benchSecret(algorithm);
        const QByteArray key = base32DecodeKey(secret);
        unsigned char out[EVP_MAX_MD_SIZE];
        // The lambdas below move this clock while generateCode reads it through `clock`, so it has
        // to live as long as both measurements.
        ManualClock time;
        const Clock clock = time.clock();
        measure("generateCode " + name.toStdString(), kCodes, [&](int i) {
            // Thirty seconds per run puts each index in a new period: run 2 is at 60 s, which is
            // step 2. The HMAC measurements below use the same index directly as their counter.
            time.setSeconds(qint64(i) * 30);
            return generateCode(clock, secret, 30, 6, name).size();
        });
        const QStringList secrets = manySecrets(algorithm, 1000);
        // A measured loop of 1000 runs over 1000 secrets takes each of them once; the first ten
        // were also used in the warm-up.
        measure("generateCode new secret " + name.toStdString(), kCodes, [&](int i) {
            time.setSeconds(qint64(i) * 30);
            return generateCode(clock, secrets[i % secrets.size()], 30, 6, name).size();
        });
        ReusedHmac reused(algorithm, key);
        measure("reused HMAC context " + name.toStdString(), kCodes,
                [&](int i) { return reused.compute(quint64(i), out); });
        measure("one-shot HMAC " + name.toStdString(), kCodes,
                [&](int i) { return oneShotHmac(algorithm, key, quint64(i), out); });
    }

    for (const int size : {10, 1'000, 10'000}) {
        // Tested both ways round, since the filter may be shorter or longer than the common name:
        // "save" and "saveAccount 10" both pass, "one-shot" does not. It spares the costly store
        // set-up; measure still checks the full name, and "saveAccount 10" also selects 1000 and
        // 10000. The answer is the same for each size, hence break.
        if (std::string("saveAccount").rfind(g_filter, 0) != 0 && g_filter.rfind("saveAccount", 0) != 0)
            break;
        QTemporaryDir dir;
        LocalStore store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults);
        VaultRepository repository(store);
        QList<Account> accounts;
        for (int i = 0; i < size; ++i) {
            Account account;
            account.id = QStringLiteral("account-%1").arg(i);
            account.name = QStringLiteral("user%1@example.com").arg(i);
            account.issuer = QStringLiteral("Issuer %1").arg(i % 50);
            account.secret = QStringLiteral("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
            accounts.append(account);
        }
        QCoro::waitFor(repository.saveAccount(accounts.first()));
        const std::string text = accountsToJsonText(accounts).toStdString();
        // Puts all the accounts in with one change to the document; adding them through
        // saveAccount would take a separate save for each, 10,000 for the largest size.
        QCoro::waitFor(store.updateDocument([text](StoreDocument& document) {
            document["account_vaults_v2"][""] = text;
            document["accounts_list_v1"] = text;
        }));
        // The accounts saved are already in the vault, so each save replaces one and the size in
        // the label stays true. The largest vault gets 5 runs instead of 20, and the modulo lets
        // 20 runs go twice round a vault of 10.
        measure("saveAccount " + std::to_string(size), size > 1'000 ? 5 : 20,
                [&](int i) { QCoro::waitFor(repository.saveAccount(accounts[i % size])); });
    }
    std::puts("done");
    return 0;
}
