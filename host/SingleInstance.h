#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace quillo {

// One running app per store. The first instance listens on a local socket named after the user and the
// store; a later start asks it to come to the front and then exits.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString& storeFilePath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket name for this user and store file.
    static QString serverName(const QString& storeFilePath);

    // Tells a running instance to raise its window; false when none answers.
    bool notifyRunningInstance(int timeoutMs = 1000) const;
    // Starts listening. Call only while holding the store lock: a leftover socket of a crashed
    // instance is then safe to remove.
    bool listen();

Q_SIGNALS:
    // Another start asked this instance to show itself.
    void activationRequested();

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace quillo
