// The cost of one tick of the home screen's one-second redraw, for a small and a very large vault.
// Only the tiles in the viewport are painted, so both figures should be about the same.

#include "app/common/Clock.h"
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/vault/Account.h"
#include "app/vault/Base32.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace quillo;

QList<Account> makeVault(int count)
{
    QList<Account> accounts;
    accounts.reserve(count);
    for (int i = 0; i < count; ++i) {
        Account account;
        account.id = newAccountId();
        account.issuer = QStringLiteral("Issuer %1").arg(i);
        account.name = QStringLiteral("user%1@example.com").arg(i);
        account.secret = base32Encode(QByteArray::number(i).rightJustified(10, 'x'));
        if (i % 7 == 0) {
            account.algorithm = QStringLiteral("SHA256");
            account.digits = 8;
            account.period = 60;
        }
        accounts.append(account);
    }
    return accounts;
}

void redrawTick(benchmark::State& state)
{
    ManualClock clock(1'700'000'000'000'000);
    AccountListModel model(clock.clock());
    model.setAccounts(makeVault(int(state.range(0))));
    AccountListView view(&model, clock.clock());
    view.resize(900, 640);
    view.show();
    QCoreApplication::processEvents();
    int painted = 0;
    for (auto _ : state) {
        clock.advanceMillis(1000);
        // What the timer's tick causes: the viewport painted again, now.
        view.viewport()->repaint();
        ++painted;
    }
    state.counters["visible_rows"] =
        double(view.indexAt(QPoint(10, view.viewport()->height() - 5)).row() + 1);
    benchmark::DoNotOptimize(painted);
}

BENCHMARK(redrawTick)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
