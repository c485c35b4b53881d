#include "search/SearchService.h"

#include "app/common/ApplicationId.h"
#include "app/common/Detached.h"
#include "app/common/Errors.h"
#include "app/desktop/SecretClipboard.h"
#include "app/vault/LocalStore.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/Totp.h"
#include "search/GnomeSearchProvider.h"
#include "search/KRunnerRunner.h"

#include <QPointer>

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
        QTimer::singleShot(m_options.backgroundReadDelay, this, [this] { refresh(); });
    else
        refresh();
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
    refresh();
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

void SearchService::refresh()
{
    if (m_keyPending) return;
    // A read that could not open the sealed store with the key at hand (none yet, or one from before a
    // password change): ask the keyring once more before the next read.
    if (m_index.isLocked() && m_keyTried && m_index.isStale()) {
        m_keyTried = false;
        m_masterKey.reset();
    }
    if (!m_keyTried && m_options.keyStore && fileLooksSealed(m_options.storeFile)) {
        startDetached(fetchKeyThenRefresh(), "search: the sealed store's key from the keyring");
        return;
    }
    m_index.startRefresh();
}

QCoro::Task<> SearchService::fetchKeyThenRefresh()
{
    m_keyPending = true;
    QPointer<SearchService> self(this);
    std::optional<SealedHeader> header;
    try {
        LocalStore store(LocalStore::StoreFile{m_options.storeFile}, nullptr);
        store.setWritable(false);
        header = store.sealedHeader();
    } catch (const QuilloError&) {
        // Damaged: the read reports it as unreadable.
    }
    if (header && header->keyring) {
        if (!m_keyStore) m_keyStore = m_options.keyStore();
        if (m_keyStore) {
            const QString storeFile = m_options.storeFile;
            KeyStore::Result result = co_await m_keyStore->get(storeFile);
            if (!self) co_return;
            if (result.status == KeyStore::Status::ok) {
                try {
                    m_masterKey = std::make_shared<const crypto::SecretBytes>(
                        header->openWithKeyringKey(result.secret));
                } catch (const QuilloError&) {
                    // The keyring keeps a key this store no longer opens with: locked.
                }
            }
        }
    }
    m_keyTried = true;
    m_keyPending = false;
    const std::shared_ptr<const crypto::SecretBytes> key = m_masterKey;
    const AccountIndex::Reader reader = m_options.reader;
    m_index.setReader([key, reader](const QString& storeFile) {
        // The key opens the store; without one the reader finds it locked.
        return key ? AccountIndex::readStoreWithKey(storeFile, *key) : reader(storeFile);
    });
    m_index.startRefresh();
}

QString SearchService::lockedResultId() { return QStringLiteral("quillo-locked"); }

QString SearchService::lockedResultText() { return QStringLiteral("Quillo 已锁定"); }

QStringList SearchService::searchIds(const QStringList& terms) const
{
    if (!m_index.isLocked()) return m_index.search(terms, m_options.resultLimit);
    // As for accounts, a search of less than two characters in all answers nothing.
    qsizetype length = 0;
    for (const QString& term : terms)
        length += term.trimmed().size();
    return length < 2 ? QStringList() : QStringList{lockedResultId()};
}

bool SearchService::copyCode(const QString& id)
{
    touch();
    if (id == lockedResultId()) {
        launchApp();
        return true;
    }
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
    if (id == lockedResultId()) {
        launchApp();
        return true;
    }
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
