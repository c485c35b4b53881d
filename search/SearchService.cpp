#include "search/SearchService.h"

#include "app/common/ApplicationId.h"
#include "app/desktop/SecretClipboard.h"
#include "app/vault/TotpGenerator.h"
#include "search/GnomeSearchProvider.h"
#include "search/KRunnerRunner.h"

namespace quillo {

SearchService::SearchService(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_index(m_options.storeFile),
      m_clipboard(new SecretClipboard({m_options.clock, m_options.clipboardHold}, this))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_options.idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, &SearchService::onIdleTimeout);
    // A copied code keeps the process alive (its clipboard dies with it); its release may end it.
    connect(m_clipboard, &SecretClipboard::released, this, [this] {
        if (!m_idle.isActive()) Q_EMIT idle();
    });
    new GnomeSearchProvider(*this);
    new KRunnerRunner(*this);
    m_idle.start();
}

SearchService::~SearchService()
{
    // Clear a held code while this object is still whole (the clipboard's release is connected to it).
    delete m_clipboard;
}

QString SearchService::busName()
{
    return applicationId() + QStringLiteral(".SearchProvider");
}

QString SearchService::gnomeObjectPath()
{
    return QStringLiteral("/app/quillo/Quillo/SearchProvider");
}

QString SearchService::krunnerObjectPath()
{
    return QStringLiteral("/app/quillo/Quillo/Runner");
}

bool SearchService::registerOn(QDBusConnection connection)
{
    const auto options = QDBusConnection::ExportAllSlots;
    if (!connection.registerObject(gnomeObjectPath(), findChild<GnomeSearchProvider*>(), options)) return false;
    if (!connection.registerObject(krunnerObjectPath(), findChild<KRunnerRunner*>(), options)) return false;
    return connection.registerService(busName());
}

void SearchService::touch()
{
    m_idle.start();
}

void SearchService::onIdleTimeout()
{
    if (!m_clipboard->holding()) Q_EMIT idle();
}

bool SearchService::answerWhenFresh(const QDBusConnection& connection, const QDBusMessage& message, Answer answer)
{
    touch();
    if (!m_index.isStale()) return true;
    replyAfterRefresh(connection, message, std::move(answer));
    return false;
}

QCoro::Task<> SearchService::replyAfterRefresh(QDBusConnection connection, QDBusMessage message, Answer answer)
{
    co_await m_index.refresh();
    connection.send(message.createReply(answer()));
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

void SearchService::launchApp()
{
    touch();
    if (m_options.launchApp) m_options.launchApp();
}

} // namespace quillo
