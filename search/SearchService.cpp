#include "search/SearchService.h"

#include "app/common/ApplicationId.h"
#include "app/desktop/SecretClipboard.h"
#include "app/vault/Totp.h"
#include "search/GnomeSearchProvider.h"
#include "search/KRunnerRunner.h"

namespace quillo {

SearchService::SearchService(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_index(m_options.storeFile, m_options.cacheFile, m_options.reader),
      m_clipboard(new SecretClipboard({m_options.clock, m_options.clipboardHold}, this))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_options.idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, &SearchService::onIdleTimeout);
    // A copied code keeps the process alive (its clipboard dies with it); its release may end it.
    connect(m_clipboard, &SecretClipboard::released, this, [this] {
        if (!m_idle.isActive()) Q_EMIT idle();
    });
    m_freshness.setSingleShot(true);
    m_freshness.setInterval(m_options.freshnessWait);
    connect(&m_freshness, &QTimer::timeout, this, [this] { answerWaiting(false); });
    connect(&m_index, &AccountIndex::refreshed, this, [this] { answerWaiting(true); });
    new GnomeSearchProvider(*this);
    new KRunnerRunner(*this);
    m_idle.start();
    // The cache answers the first searches. The store (for the codes, and for changes made while this
    // process was not running) is read a moment later, so that its parse does not compete with the answer
    // to the search that started the process; a request that needs it starts it at once.
    if (m_index.loadCache())
        QTimer::singleShot(m_options.backgroundReadDelay, this, [this] { m_index.startRefresh(); });
    else
        m_index.startRefresh();
}

SearchService::~SearchService()
{
    // Clear a held code while this object is still whole (the clipboard's release is connected to it).
    delete m_clipboard;
}

QString SearchService::busName() { return applicationId() + QStringLiteral(".SearchProvider"); }

QString SearchService::gnomeObjectPath() { return QStringLiteral("/app/quillo/Quillo/SearchProvider"); }

QString SearchService::krunnerObjectPath() { return QStringLiteral("/app/quillo/Quillo/Runner"); }

bool SearchService::registerOn(QDBusConnection connection)
{
    const auto options = QDBusConnection::ExportAllSlots;
    if (!connection.registerObject(gnomeObjectPath(), findChild<GnomeSearchProvider*>(), options))
        return false;
    if (!connection.registerObject(krunnerObjectPath(), findChild<KRunnerRunner*>(), options)) return false;
    return connection.registerService(busName());
}

void SearchService::touch() { m_idle.start(); }

void SearchService::onIdleTimeout()
{
    // A request still waiting for a read keeps the process: ending now would leave it unanswered.
    if (!m_clipboard->holding() && m_waiting.isEmpty()) Q_EMIT idle();
}

bool SearchService::answerWhenFresh(const QDBusConnection& connection, const QDBusMessage& message,
                                    Answer answer, Need need)
{
    touch();
    const bool ready = need == Need::names ? m_index.namesAreCurrent() : m_index.hasCurrentSecrets();
    m_index.startRefresh();
    if (ready) return true;
    m_waiting.append(Waiting{connection, message, std::move(answer), need});
    if (need == Need::names && m_index.hasNames() && !m_freshness.isActive()) m_freshness.start();
    return false;
}

void SearchService::answerWaiting(bool readDone)
{
    // A read that ended while the file changed again still answers what waited for it: a vault being
    // rewritten continuously must not hold the launchers' requests forever.
    QList<Waiting> waiting;
    waiting.swap(m_waiting);
    for (Waiting& request : waiting) {
        const bool now = readDone || (request.need == Need::names && m_index.hasNames());
        if (now)
            request.connection.send(request.message.createReply(request.answer()));
        else
            m_waiting.append(std::move(request));
    }
    if (readDone) m_freshness.stop();
    // The idle time counts from the last answer.
    if (!waiting.isEmpty()) touch();
}

bool SearchService::copyCode(const QString& id)
{
    touch();
    const std::optional<Account> account = m_index.account(id);
    if (!account) return false;
    const qint64 now = m_options.clock();
    const std::optional<QString> code = codeForAccount(ManualClock(now).clock(), *account);
    if (!code) return false;
    m_clipboard->copy(*code, codeExpiryMicros(now, account->period));
    return true;
}

bool SearchService::copyWhenRead(const QDBusConnection& connection, const QDBusMessage& message,
                                 const QString& id)
{
    const auto copy = [this, id] {
        copyCode(id);
        return QVariantList{};
    };
    if (!answerWhenFresh(connection, message, copy, Need::secrets)) return false;
    copyCode(id);
    return true;
}

void SearchService::launchApp()
{
    touch();
    if (m_options.launchApp) m_options.launchApp();
}

} // namespace quillo
