/*
 * Runs a throwaway dbus-daemon for a test and makes method calls over it that wait for their
 * reply. The constructor writes a configuration, starts the daemon and keeps the address it
 * prints; on a failure it returns with the address empty, so callers check isRunning() before they
 * call connect(). Connections are registered with Qt by name, and the destructor drops them before
 * it stops the daemon.
 */
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

namespace quillo::test {

// A session bus of its own for one test: dbus-daemon started with a configuration that listens in a
// temporary directory and lets everyone own and call anything. Optionally with a directory of .service
// files, for D-Bus activation.
class PrivateBus
{
public:
    explicit PrivateBus(const QString& serviceDirectory = QString(),
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) return;
        const QString config = m_dir.path() + QStringLiteral("/bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        QByteArray text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
            m_dir.path().toUtf8() + "</listen><auth>EXTERNAL</auth>";
        if (!serviceDirectory.isEmpty()) text += "<servicedir>" + serviceDirectory.toUtf8() + "</servicedir>";
        text += "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // The daemon reads this file by its path, so the whole text has to be out of QFile's
        // buffer before the start.
        if (file.write(text) != text.size() || !file.flush()) return;
        file.close();
        // Keeps standard output to the address alone; merged channels could put a warning of the
        // daemon on the line read below.
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        // Services started by activation inherit the daemon's environment.
        m_daemon.setProcessEnvironment(environment);
        // With --nofork the daemon stays the direct child of m_daemon, so the destructor's
        // terminate() reaches it.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(5000)) return;
        // One read may bring only part of the line, so this waits until a newline is in. A timeout
        // or an early exit ends the loop too.
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Qt's connection names are process-wide. A name left registered would hand the next test
        // that uses it the old connection to a dead bus.
        for (const QString& name : std::as_const(m_connections))
            QDBusConnection::disconnectFromBus(name);
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            // A daemon that ignores the request for 3 seconds is killed; the second wait then
            // collects it.
            if (!m_daemon.waitForFinished(3000)) m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

    QDBusConnection connect(const QString& name)
    {
        m_connections.append(name);
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

// Calls a method and waits for the reply in a real event loop, so a service in this same process can answer.
inline QDBusMessage callAndWait(QDBusConnection& connection, const QString& service, const QString& path,
                                const QString& interface, const QString& method,
                                const QVariantList& arguments, int timeoutMs = 5000)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = connection.asyncCall(message, timeoutMs);
    QDBusPendingCallWatcher watcher(pending);
    if (!watcher.isFinished()) {
        // The extra second lets the call's own timeout arrive first, as an error reply the caller
        // can print.
        QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
        finished.wait(timeoutMs + 1000);
    }
    return pending.reply();
}

} // namespace quillo::test
