#pragma once

#include "app/service/ApiClient.h"
#include "app/service/ApplicationStateSource.h"
#include "app/vault/VaultRepository.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace quillo {

struct SyncEngineOptions
{
    QString baseUrl = ApiClient::serviceBaseUrl();
    std::chrono::milliseconds requestTimeout{15'000};
    std::chrono::milliseconds periodicInterval{30'000};
    std::chrono::milliseconds debounceInterval{500};
};

// The notice for a merge that took accounts away or changed secrets: how many, and where the copy is.
QString syncLossesMessage(const SyncLosses& losses);

// Keeps the signed-in user's vault and the service's account list in step: uploads pending local
// changes one by one, then downloads the whole list for the repository to merge (up to three passes
// per run). One engine per process, on the UI thread.
//
// Use from the app:
//     SyncEngine engine(repository, appState);   // appState: ApplicationStateSource fed by the app
//     engine.start();                            // when AppRoot is first shown; requests a first run
//     co_await engine.requestSync(true);         // after a sign-in or switching sync on
//     engine.stop();                             // when AppRoot goes away
// The status card reads status(), running() and lastError() and redraws on changed().
//
// A run never raises: its failure becomes one of the categories of SyncCategory, recorded for the
// signed-in user (or kept in lastError() when it cannot be recorded).
class SyncEngine : public QObject
{
    Q_OBJECT

public:
    SyncEngine(VaultRepository& repository, ApplicationStateSource& applicationState,
               SyncEngineOptions options = {}, QObject* parent = nullptr);
    ~SyncEngine() override;

    void start();
    void stop();

    // Completes when the requested synchronisation has finished. Without `force`, a request during a run
    // shares that run; with `force`, it waits for one more run after it (several forced requests during
    // one run share that one follow-up run).
    QCoro::Task<> requestSync(bool force = false);

    // Re-reads the status; an older read finishing late never overwrites a newer one.
    QCoro::Task<> refreshStatus();

    const SyncSnapshot& status() const { return m_status; }
    bool running() const { return m_running; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    // The notice of the last merge that took accounts away or changed secrets, if any (see lossesKept).
    const std::optional<QString>& lastLossesMessage() const { return m_lastLossesMessage; }
    bool isStarted() const { return m_started; }
    bool isForeground() const { return m_foreground; }
    qint64 statusGeneration() const { return m_statusGeneration; }

    // Sync is on and the user must sign in (again): no token, or the token was refused.
    static bool needsSignIn(const SyncSnapshot& status);

    struct Run; // one run and its waiters; defined in the .cpp

Q_SIGNALS:
    // After `running`, `lastError` or `status` changed.
    void changed();
    // A merge took accounts away or changed secrets and kept the vault as it was first: `message` says so
    // and where, for the user. The last one stays in lastLossesMessage(), for a screen built after it.
    void lossesKept(QString message);

private:
    std::shared_ptr<Run> beginRun(std::shared_ptr<Run> run);
    void reportLosses(const SyncLosses& losses);
    std::optional<QString> m_lastLossesMessage;
    QCoro::Task<> runSync(std::shared_ptr<Run> run);
    QCoro::Task<> runPasses(SyncSnapshot snapshot);
    QCoro::Task<bool> isCurrent(SyncSnapshot snapshot);
    QCoro::Task<> onRepositoryChanged();
    void onPeriodicTimer();
    void onApplicationState(bool resumed);

    VaultRepository& m_repository;
    ApplicationStateSource& m_applicationState;
    SyncEngineOptions m_options;
    SyncSnapshot m_status;
    bool m_running = false;
    std::optional<QString> m_lastError;
    bool m_started = false;
    bool m_foreground = true;
    qint64 m_statusGeneration = 0;
    QTimer m_periodicTimer;
    QTimer m_debounceTimer;
    std::shared_ptr<Run> m_currentRun;
    std::shared_ptr<Run> m_followUpRun;
    QMetaObject::Connection m_repositoryConnection;
    QMetaObject::Connection m_applicationConnection;
};

} // namespace quillo
