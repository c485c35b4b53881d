/*
 * Turns lock notices from two D-Bus buses into one sessionLocked() signal. watchDesktop() opens
 * both connections on a worker thread, then forDesktop() builds the watcher on them and the
 * constructor subscribes its two slots. The sources are independent, so a lock announced by
 * several of them raises the signal several times, and the receiver's callback must bear that.
 */
#include "app/shell/SessionLockWatcher.h"

#include <QDBusMessage>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace quillo {

namespace {

const QString logindSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

} // namespace

SessionLockWatcher::SessionLockWatcher(QDBusConnection systemBus, QDBusConnection sessionBus,
                                       QString logindSession, QObject* parent)
    : QObject(parent), m_system(std::move(systemBus)), m_session(std::move(sessionBus))
{
    // No service name: naming one would make Qt ask the bus for its owner and wait for the answer.
    if (m_system.isConnected())
        m_watching |= m_system.connect(QString(), logindSession, logindSessionInterface,
                                       QStringLiteral("Lock"), this, SLOT(onLogindLock(QDBusMessage)));
    // |= evaluates its right side even when m_watching is already true, so an earlier success
    // never skips a later subscription.
    if (m_session.isConnected()) {
        m_watching |=
            m_session.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                              QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"),
                              this, SLOT(onScreenSaverActive(bool)));
        m_watching |= m_session.connect(
            QString(), QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
            QStringLiteral("ActiveChanged"), this, SLOT(onScreenSaverActive(bool)));
    }
}

SessionLockWatcher* SessionLockWatcher::forDesktop(QObject* parent)
{
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    // Without a session id the path stays empty and matches any; logindSessionPath() would narrow
    // it to ".../session/_".
    return new SessionLockWatcher(QDBusConnection::systemBus(), QDBusConnection::sessionBus(),
                                  id.isEmpty() ? QString() : logindSessionPath(id), parent);
}

void SessionLockWatcher::watchDesktop(QObject* receiver, std::function<void()> locked)
{
    // Connecting to a bus waits for its handshake: done on a worker, after which the UI thread finds both
    // connections made and only subscribes.
    auto* opened = new QFutureWatcher<void>(receiver);
    // Connected before setFuture(), so a quick finish cannot be missed. With receiver as the
    // context, the lambda no longer runs once receiver is gone.
    QObject::connect(opened, &QFutureWatcher<void>::finished, receiver,
                     [opened, receiver, locked = std::move(locked)] {
                         opened->deleteLater();
                         SessionLockWatcher* watcher = forDesktop(receiver);
                         QObject::connect(watcher, &SessionLockWatcher::sessionLocked, receiver, locked);
                     });
    opened->setFuture(QtConcurrent::run([] {
        // Qt keeps both connections by name, so the later calls in forDesktop() get these same
        // ones back.
        QDBusConnection::systemBus();
        QDBusConnection::sessionBus();
    }));
}

QString SessionLockWatcher::logindSessionPath(const QString& sessionId)
{
    QString path = QStringLiteral("/org/freedesktop/login1/session/");
    if (sessionId.isEmpty()) return path + QLatin1Char('_');
    const QByteArray bytes = sessionId.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        // Only a leading digit is escaped: "c2" stays "c2", while "2" becomes "_32".
        if (letter || (digit && i > 0)) {
            path += QLatin1Char(c);
        } else {
            // The uchar step keeps bytes from 0x80 up from becoming huge numbers where char is
            // signed; "-" (0x2d) gives "_2d".
            path += QStringLiteral("_%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
        }
    }
    return path;
}

void SessionLockWatcher::onLogindLock(const QDBusMessage&) { Q_EMIT sessionLocked(); }

void SessionLockWatcher::onScreenSaverActive(bool active)
{
    if (active) Q_EMIT sessionLocked();
}

} // namespace quillo
