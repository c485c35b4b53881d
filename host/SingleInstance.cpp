/*
 * Lets two starts on the same store find each other through a local socket whose name both compute
 * alike. The later one connects, writes one word and disconnects; the listener looks for that word
 * and emits activationRequested. Nothing is sent back, so a true result from notifyRunningInstance
 * means the bytes were written, not that a window came up.
 */
#include "host/SingleInstance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace quillo {

namespace {
const QByteArray activateMessage = QByteArrayLiteral("activate\n");
} // namespace

SingleInstance::SingleInstance(const QString& storeFilePath, QObject* parent)
    : QObject(parent), m_name(serverName(storeFilePath))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName(const QString& storeFilePath)
{
    // The absolute path makes relative and absolute spellings of one file agree.
    const QByteArray key = QFileInfo(storeFilePath).absoluteFilePath().toUtf8();
    // Sixteen of the 64 hex digits keep the name short, as Unix limits the length of socket paths.
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("quillo-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

bool SingleInstance::notifyRunningInstance(int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    // Connecting and writing each get the full timeout, so the default of 1000 can block for about
    // two seconds.
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(activateMessage);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return sent;
}

bool SingleInstance::listen()
{
    if (m_server) return true;
    m_server = new QLocalServer(this);
    // Only the owner may connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_name);
    if (!m_server->listen(m_name)) return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains(activateMessage.trimmed())) Q_EMIT activationRequested();
            });
            // Without this, finished sockets would pile up as children of the server.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

} // namespace quillo
