// Latency of the desktop search service as the shells see it: the real quillo-search-provider started by
// D-Bus activation on a private bus over a vault of 10,000 accounts, then GNOME Shell's and KRunner's calls
// timed one by one. Prints the figures; run: build/bench/search_provider_latency [ROUNDS]
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "search/AccountIndex.h"
#include "search/KRunnerRunner.h"
#include "tests/search/PrivateBus.h"

#include <QCoroTask>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

using namespace quillo;

namespace {

const QString kBus = QStringLiteral("app.quillo.Quillo.SearchProvider");
const QString kGnomePath = QStringLiteral("/app/quillo/Quillo/SearchProvider");
const QString kRunnerPath = QStringLiteral("/app/quillo/Quillo/Runner");

void report(const char* what, QList<double> millis)
{
    std::sort(millis.begin(), millis.end());
    const auto at = [&](double q) {
        return millis.at(std::min<qsizetype>(millis.size() - 1, qsizetype(q * millis.size())));
    };
    std::printf("%-44s n=%-4lld median %6.2f ms   p95 %6.2f ms   max %6.2f ms\n", what,
                qlonglong(millis.size()), at(0.5), at(0.95), millis.last());
}

double cpuMillis()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double timeCall(QDBusConnection& client, const QString& path, const QString& interface, const QString& method,
                const QVariantList& arguments, QDBusMessage* reply = nullptr)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kBus, path, interface, method);
    message.setArguments(arguments);
    QElapsedTimer timer;
    timer.start();
    const QDBusMessage answer = client.call(message, QDBus::Block, 20'000);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (answer.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(method), qPrintable(answer.errorMessage()));
        std::exit(1);
    }
    if (reply) *reply = answer;
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 200;

    QTemporaryDir data;
    QList<Account> accounts;
    for (int i = 0; i < 10'000; ++i) {
        Account account;
        account.id = newAccountId();
        account.issuer = i == 0 ? QStringLiteral("GitHub") : QStringLiteral("Service %1").arg(i);
        account.name = QStringLiteral("user%1@example.org").arg(i);
        account.secret = QStringLiteral("JBSWY3DPEHPK3PXP");
        accounts.append(account);
    }
    {
        LocalStore store(
            LocalStore::StoreFile{data.path() + QStringLiteral("/quillo/tessaro/tessaro_storage.json")},
            &VaultRepository::migrateVaults);
        VaultRepository repository(store);
        QCoro::waitFor(repository.saveAccounts(accounts));
    }

    // In this process, the CPU time of what a first search may wait for: the whole vault read, or the cache.
    {
        const QString storeFile = data.path() + QStringLiteral("/quillo/tessaro/tessaro_storage.json");
        QTemporaryDir probeCache;
        const QString cacheFile = probeCache.path() + QStringLiteral("/search-index");
        QList<double> readCpu, cacheCpu;
        for (int i = 0; i < 5; ++i) {
            const double start = cpuMillis();
            const qsizetype count = AccountIndex::readStore(storeFile).size();
            readCpu.append(cpuMillis() - start);
            if (count != 10'000) return 1;
        }
        {
            AccountIndex writer(storeFile, cacheFile);
            QCoro::waitFor(writer.refresh());
        }
        for (int i = 0; i < 5; ++i) {
            AccountIndex reader(storeFile, cacheFile);
            const double start = cpuMillis();
            if (!reader.loadCache() || reader.size() != 10'000) return 1;
            cacheCpu.append(cpuMillis() - start);
        }
        report("in process: vault read, CPU", readCpu);
        report("in process: cache read, CPU", cacheCpu);
    }
    // The service's cache of issuers and names goes here, not into the user's own cache.
    QTemporaryDir cache;
    QTemporaryDir services;
    QFile file(services.path() + QStringLiteral("/app.quillo.Quillo.SearchProvider.service"));
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write("[D-BUS Service]\nName=app.quillo.Quillo.SearchProvider\nExec=" QUILLO_SEARCH_PROVIDER_PATH
               "\n");
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.path());
    environment.remove(QStringLiteral("DISPLAY"));
    test::PrivateBus bus(services.path(), environment);
    if (!bus.isRunning()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    QDBusConnection client = bus.connect(QStringLiteral("latency"));
    qDBusRegisterMetaType<QList<QVariantMap>>();
    qDBusRegisterMetaType<RunnerMatch>();
    qDBusRegisterMetaType<QList<RunnerMatch>>();
    const QString gnome = QStringLiteral("org.gnome.Shell.SearchProvider2");
    const QString runner = QStringLiteral("org.kde.krunner1");

    std::printf("vault: 10,000 accounts; %d rounds\n", rounds);
    report("first search ever (activation, no cache yet)",
           {timeCall(client, kGnomePath, gnome, QStringLiteral("GetInitialResultSet"),
                     {QStringList{QStringLiteral("github")}})});
    // Later starts: the service ended (idle) and the launcher's next search starts it again. Beside it, the
    // start alone: a call that reads nothing (KRunner's Actions) as the first call of a fresh process.
    const auto endService = [&] {
        // Let the running read finish (it leaves the cache behind), then end the process.
        timeCall(client, kGnomePath, gnome, QStringLiteral("ActivateResult"),
                 {QStringLiteral("no-such-id"), QStringList{}, 0u});
        const uint pid = client.interface()->servicePid(kBus).value();
        if (pid == 0 || ::kill(pid_t(pid), SIGTERM) != 0) std::exit(1);
        QElapsedTimer waiting;
        waiting.start();
        while (client.interface()->isServiceRegistered(kBus).value() && waiting.elapsed() < 10'000)
            QThread::msleep(5);
    };
    QList<double> restarted, startOnly;
    for (int i = 0; i < 5; ++i) {
        endService();
        startOnly.append(timeCall(client, kRunnerPath, runner, QStringLiteral("Actions"), {}));
        endService();
        restarted.append(timeCall(client, kGnomePath, gnome, QStringLiteral("GetInitialResultSet"),
                                  {QStringList{QStringLiteral("github")}}));
    }
    report("process start alone (activation, Actions)", startOnly);
    report("first search after a start (activation)", restarted);
    QList<double> initial, broad, metas, subsearch, match;
    QDBusMessage reply;
    for (int i = 0; i < rounds; ++i) {
        initial.append(timeCall(client, kGnomePath, gnome, QStringLiteral("GetInitialResultSet"),
                                {QStringList{QStringLiteral("github")}}));
        // Scans the whole vault: only the last account matches.
        broad.append(timeCall(client, kGnomePath, gnome, QStringLiteral("GetInitialResultSet"),
                              {QStringList{QStringLiteral("user9999@")}}));
        subsearch.append(
            timeCall(client, kGnomePath, gnome, QStringLiteral("GetSubsearchResultSet"),
                     {QStringList{}, QStringList{QStringLiteral("service"), QStringLiteral("99")}}, &reply));
        metas.append(timeCall(client, kGnomePath, gnome, QStringLiteral("GetResultMetas"),
                              {reply.arguments().value(0)}));
        match.append(
            timeCall(client, kRunnerPath, runner, QStringLiteral("Match"), {QStringLiteral("service 12")}));
    }
    // The app saved the vault: the vault is read again; the next search does not wait for all of it.
    QList<double> reread;
    const QString storeFile = data.path() + QStringLiteral("/quillo/tessaro/tessaro_storage.json");
    for (int i = 0; i < 5; ++i) {
        QFile store(storeFile);
        if (!store.open(QIODevice::ReadWrite) ||
            !store.setFileTime(QDateTime::currentDateTime().addSecs(i + 1),
                               QFileDevice::FileModificationTime))
            return 1;
        store.close();
        reread.append(timeCall(client, kGnomePath, gnome, QStringLiteral("GetInitialResultSet"),
                               {QStringList{QStringLiteral("github")}}));
    }
    report("GetInitialResultSet after the vault changed", reread);
    report("GetInitialResultSet \"github\"", initial);
    report("GetInitialResultSet, whole vault scanned", broad);
    report("GetSubsearchResultSet \"service 99\" (50 ids)", subsearch);
    report("GetResultMetas for 50 ids", metas);
    report("KRunner Match \"service 12\"", match);
    return 0;
}
