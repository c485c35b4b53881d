#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

class QDBusMessage;

namespace quillo {

// Tells when the desktop session locks: logind's Lock signal for this session (system bus) and the
// screen saver's ActiveChanged(true) of org.freedesktop.ScreenSaver or org.gnome.ScreenSaver (session bus),
// whichever of them exists. Only signal subscriptions, never a call that waits for an answer: the
// subscriptions name no service, so Qt looks up no owner; a bus that is not there just stays silent.
class SessionLockWatcher : public QObject
{
    Q_OBJECT

public:
    // `logindSession` is the object path of this session at logind; empty: the Lock of any session.
    SessionLockWatcher(QDBusConnection systemBus, QDBusConnection sessionBus, QString logindSession,
                       QObject* parent = nullptr);

    // The desktop's buses and this process's logind session (from XDG_SESSION_ID), created from the
    // event loop by the caller once the window is up.
    static SessionLockWatcher* forDesktop(QObject* parent);
    // AppRoot::Services::watchSessionLock for the desktop: a watcher owned by `receiver`, made once the buses
    // have been connected to on a worker thread.
    static void watchDesktop(QObject* receiver, std::function<void()> locked);
    // logind's object path of a session id: "/org/freedesktop/login1/session/" and the id with every
    // character but ASCII letters and digits (and a leading digit) written as "_" and two hex digits.
    static QString logindSessionPath(const QString& sessionId);

    // Whether any subscription took (for tests).
    bool isWatching() const { return m_watching; }

Q_SIGNALS:
    void sessionLocked();

private Q_SLOTS:
    void onLogindLock(const QDBusMessage& message);
    void onScreenSaverActive(bool active);

private:
    QDBusConnection m_system;
    QDBusConnection m_session;
    bool m_watching = false;
};

} // namespace quillo
