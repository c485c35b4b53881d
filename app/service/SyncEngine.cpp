/*
 * Runs synchronisation one run at a time: uploads queued changes, downloads the service's list and
 * hands it to the repository to merge. Requests from start, the timers, a return to the foreground
 * and outside callers meet in requestSync, where waiting coroutines share a Run. runSync drives
 * the run and turns a failure into a category, runPasses does the network work, and refreshStatus
 * reloads what the screen reads. State can change during any co_await, so a run rechecks along the
 * way that the engine still exists and that its starting snapshot still applies.
 */
#include "app/service/SyncEngine.h"

#include "app/common/Detached.h"
#include "app/service/RemoteAccounts.h"

#include <QPointer>

#include <coroutine>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillo {

// One run and everyone waiting for its end.
struct SyncEngine::Run
{
    bool finished = false;
    std::vector<std::coroutine_handle<>> waiters;

    // Sets the flag and empties the list before resuming anyone: a resumed coroutine runs right
    // here and may wait on this run again, which must neither suspend it nor alter the list being
    // walked.
    void finish()
    {
        finished = true;
        const auto ready = std::exchange(waiters, {});
        for (const auto handle : ready)
            handle.resume();
    }
};

namespace {

// Suspends a coroutine until the run ends. A run that is already finished is not waited for, since
// its list of waiters has been resumed and would not be walked again. The shared pointer keeps the
// run alive after the engine drops it.
struct RunAwaiter
{
    std::shared_ptr<SyncEngine::Run> run;
    bool await_ready() const noexcept { return run->finished; }
    void await_suspend(std::coroutine_handle<> waiting) { run->waiters.push_back(waiting); }
    void await_resume() const noexcept {}
};

// Which category a failure of a run belongs to. Malformed answers count as "response" only once the
// sync state has been read; before that a format failure can only come from the local store.
QString classify(std::exception_ptr failure, bool snapshotRead)
{
    // Rethrowing is how the stored exception gets its type back. A FormatError from a downloaded
    // list gives "response"; the same type raised before the snapshot was read gives "storage".
    try {
        std::rethrow_exception(failure);
    } catch (const SyncFailure& e) {
        return e.category();
    } catch (const RequestTimeout&) {
        return SyncCategory::timeout;
    } catch (const ConnectionFailure&) {
        return SyncCategory::network;
    } catch (const RedirectRefused&) {
        return SyncCategory::server;
    } catch (const InsecureAddress&) {
        return SyncCategory::insecure;
    } catch (const FormatError&) {
        return snapshotRead ? SyncCategory::response : SyncCategory::storage;
    } catch (const TypeError&) {
        return snapshotRead ? SyncCategory::response : SyncCategory::storage;
    } catch (const nlohmann::ordered_json::exception&) {
        return snapshotRead ? SyncCategory::response : SyncCategory::storage;
    } catch (...) {
        return SyncCategory::storage;
    }
}

} // namespace

SyncEngine::SyncEngine(VaultRepository& repository, ApplicationStateSource& applicationState,
                       SyncEngineOptions options, QObject* parent)
    : QObject(parent), m_repository(repository), m_applicationState(applicationState),
      m_options(std::move(options))
{
    // Until the first refresh the status reads as switched off, so the periodic timer requests
    // nothing.
    m_status.enabled = false;
    m_periodicTimer.setInterval(m_options.periodicInterval);
    m_debounceTimer.setInterval(m_options.debounceInterval);
    m_debounceTimer.setSingleShot(true);
    connect(&m_periodicTimer, &QTimer::timeout, this, &SyncEngine::onPeriodicTimer);
    connect(&m_debounceTimer, &QTimer::timeout, this, [this] { startDetached(requestSync(), "sync"); });
}

SyncEngine::~SyncEngine() = default;

// A stored token is not enough: a recorded "auth" error means that the service refused it.
bool SyncEngine::needsSignIn(const SyncSnapshot& status)
{
    return status.enabled &&
           (!status.accessToken || status.accessToken->isEmpty() || status.error == SyncCategory::auth);
}

void SyncEngine::start()
{
    // A second start would connect the signals twice and double the reactions to them.
    if (m_started) return;
    m_started = true;
    m_repositoryConnection = connect(&m_repository, &VaultRepository::changed, this,
                                     [this] { startDetached(onRepositoryChanged(), "sync status refresh"); });
    m_applicationConnection = connect(&m_applicationState, &ApplicationStateSource::stateChanged, this,
                                      &SyncEngine::onApplicationState);
    m_periodicTimer.start();
    startDetached(requestSync(), "sync");
}

// Ends only the automatic triggers; a run in progress continues to its end.
void SyncEngine::stop()
{
    m_started = false;
    disconnect(m_repositoryConnection);
    disconnect(m_applicationConnection);
    m_periodicTimer.stop();
    m_debounceTimer.stop();
}

QCoro::Task<> SyncEngine::requestSync(bool force)
{
    std::shared_ptr<Run> run;
    if (!m_currentRun) {
        run = beginRun(std::make_shared<Run>());
    } else if (!force) {
        run = m_currentRun;
    } else {
        // The current run may have begun with older state, such as before a sign-in, so a forced
        // request needs a run that starts later.
        if (!m_followUpRun) m_followUpRun = std::make_shared<Run>();
        run = m_followUpRun;
    }
    RunAwaiter awaiter{run};
    co_await awaiter;
}

std::shared_ptr<SyncEngine::Run> SyncEngine::beginRun(std::shared_ptr<Run> run)
{
    // Set before the run starts, because runSync compares itself with this member when it ends.
    m_currentRun = run;
    startDetached(runSync(run), "sync run"); // its waiters are resumed when it ends
    return run;
}

QCoro::Task<> SyncEngine::refreshStatus()
{
    const QPointer<SyncEngine> self(this);
    // If read 1 finishes after read 2 has begun, it finds the counter at 2 and drops its result.
    const qint64 generation = ++m_statusGeneration;
    try {
        SyncSnapshot snapshot = co_await m_repository.syncSnapshot();
        if (!self || generation != m_statusGeneration) co_return;
        m_status = std::move(snapshot);
        Q_EMIT changed();
    } catch (...) {
        // The next refresh will try again; the card keeps what it showed.
    }
}

// Compares the state a run began with against a fresh read, so that a run does not go on for a
// session that has since changed.
QCoro::Task<bool> SyncEngine::isCurrent(SyncSnapshot snapshot)
{
    const SyncSnapshot now = co_await m_repository.syncSnapshot();
    co_return isSnapshotStillCurrent(snapshot, now);
}

QCoro::Task<> SyncEngine::runSync(std::shared_ptr<Run> run)
{
    const QPointer<SyncEngine> self(this);
    m_running = true;
    m_lastError.reset();
    Q_EMIT changed();

    std::optional<SyncSnapshot> snapshot;
    std::exception_ptr failure;
    try {
        co_await m_repository.enqueueUntracked();
        snapshot = co_await m_repository.syncSnapshot();
        if (snapshot->enabled) {
            if (snapshot->email && snapshot->accessToken && !snapshot->accessToken->isEmpty()) {
                co_await runPasses(*snapshot);
            } else if (snapshot->email) {
                // Signed in without a usable token: only a new sign-in helps.
                co_await m_repository.recordSyncError(*snapshot, SyncCategory::auth);
            }
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the failure is kept here and recorded
        // further down.
        failure = std::current_exception();
    }
    if (!self) co_return;

    if (failure) {
        const QString category = classify(failure, snapshot.has_value());
        qInfo("Synchronisation failed: %s", qUtf8Printable(category));
        // An error can be stored only for a known user; without a snapshot or an e-mail it is kept
        // in memory as lastError().
        if (snapshot && snapshot->email) {
            bool recorded = true;
            try {
                co_await m_repository.recordSyncError(*snapshot, category);
            } catch (...) {
                recorded = false;
            }
            if (!self) co_return;
            // The failed write replaces the original category, which now appears only in the log.
            if (!recorded) m_lastError = SyncCategory::storage;
        } else {
            m_lastError = category;
        }
    }

    // Cleared before the refresh so that its changed() already shows the run as over. The second
    // changed() is needed because a refresh that fails or is overtaken emits nothing.
    m_running = false;
    co_await refreshStatus();
    if (!self) co_return;
    Q_EMIT changed();

    // Dropped before the waiters resume, so one that asks for another sync starts a new run
    // instead of joining this ended one. If that happens, the follow-up run stays parked until the
    // new run ends.
    if (m_currentRun == run) m_currentRun.reset();
    run->finish();
    if (!m_currentRun && m_followUpRun) beginRun(std::exchange(m_followUpRun, nullptr));
}

QCoro::Task<> SyncEngine::runPasses(SyncSnapshot snapshot)
{
    // The engine lives for the process; should it go away mid-run anyway, the run stops at its next step.
    const QPointer<SyncEngine> self(this);
    const SyncEndpoint endpoint{m_options.baseUrl, snapshot.accessToken.value_or(QString()),
                                m_options.requestTimeout};
    // Another pass picks up changes queued while this one was on the network. The limit keeps
    // steady editing from holding a run open; what remains after the third pass stays queued for a
    // later run.
    for (int pass = 0; pass < 3; ++pass) {
        const SyncSnapshot pending = co_await m_repository.syncSnapshot();
        if (!self) co_return;
        if (!co_await isCurrent(snapshot)) co_return;

        for (const PendingChange& change : pending.pendingChanges) {
            // Checked before every change, because the user may have signed out during the
            // previous request. The run then ends quietly, without an error.
            if (!co_await isCurrent(snapshot)) co_return;
            if (!change.deleted) {
                if (!change.account) throw StateError(QStringLiteral("Missing queued account"));
                co_await upsertRemoteAccount(endpoint, *change.account);
                if (!self) co_return;
            } else {
                co_await deleteRemoteAccount(endpoint, change.id);
                if (!self) co_return;
            }
            // Marked only after the service has accepted the change, so an upload that fails
            // leaves it queued.
            co_await m_repository.markChangePushed(snapshot, change);
            co_await refreshStatus();
            if (!self) co_return;
        }

        if (!co_await isCurrent(snapshot)) co_return;
        // Downloaded after the uploads, so that the list can already include what was just sent.
        QList<Account> remote = co_await listRemoteAccounts(endpoint);
        if (!self) co_return;
        const SyncLosses losses = co_await m_repository.applyServerAccounts(snapshot, std::move(remote));
        if (!self) co_return;
        if (losses.keptCopy) reportLosses(losses);
        const SyncSnapshot after = co_await m_repository.syncSnapshot();
        if (after.pendingChanges.isEmpty()) co_return;
    }
}

// Joins the non-zero counts: 2 removed and 1 changed give "删除了 2 个账户、更改了 1 个账户的密钥", set between
// "同步" and the hint about the backup. The copy's location follows when there is one.
QString syncLossesMessage(const SyncLosses& losses)
{
    QString what;
    if (losses.removed > 0) what = QStringLiteral("删除了 %1 个账户").arg(losses.removed);
    if (losses.secretsChanged > 0) {
        if (!what.isEmpty()) what += QStringLiteral("、");
        what += QStringLiteral("更改了 %1 个账户的密钥").arg(losses.secretsChanged);
    }
    QString message = QStringLiteral("同步%1，可从备份恢复").arg(what);
    if (losses.keptCopy) message += QStringLiteral("：%1").arg(*losses.keptCopy);
    return message;
}

void SyncEngine::reportLosses(const SyncLosses& losses)
{
    qWarning("Synchronisation removed %d accounts and changed the secret of %d; the vault before it was kept "
             "in %s",
             losses.removed, losses.secretsChanged, qUtf8Printable(losses.keptCopy.value_or(QString())));
    // Stored before the signal, so a slot that reads lastLossesMessage() finds the new text.
    m_lastLossesMessage = syncLossesMessage(losses);
    Q_EMIT lossesKept(*m_lastLossesMessage);
}

QCoro::Task<> SyncEngine::onRepositoryChanged()
{
    const QPointer<SyncEngine> self(this);
    co_await refreshStatus();
    if (!self) co_return;
    // Changes during a run are left to its passes, and after an error the retry is left to the
    // other triggers, so that editing does not repeat a failing request every time.
    if (m_started && m_foreground && !m_running && m_status.enabled && !m_status.pendingChanges.isEmpty() &&
        !m_status.error) {
        m_debounceTimer.start(); // restarting it makes a burst of changes wait for the last one
    }
}

void SyncEngine::onPeriodicTimer()
{
    // This timer only retries: with nothing queued and no error it stays silent, so it does not
    // fetch changes made elsewhere. Missing sign-in and conflicts are skipped, as the same request
    // would be refused again.
    if (!m_foreground || !m_status.enabled || needsSignIn(m_status)) return;
    if (m_status.error == SyncCategory::conflict) return;
    if (m_status.pendingChanges.isEmpty() && !m_status.error) return;
    startDetached(requestSync(), "sync");
}

void SyncEngine::onApplicationState(bool resumed)
{
    // Leaving the foreground only holds back the timers; coming back syncs at once, even with
    // nothing queued.
    m_foreground = resumed;
    if (resumed) startDetached(requestSync(), "sync");
}

} // namespace quillo
