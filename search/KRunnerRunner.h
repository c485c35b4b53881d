#pragma once

#include <QDBusArgument>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quillo {

class SearchService;

// One match of org.kde.krunner1: (id, text, icon name, match type, relevance, properties).
struct RunnerMatch
{
    QString id;
    QString text;
    QString iconName;
    int type = 0;
    double relevance = 0;
    QVariantMap properties;
};

// One action of org.kde.krunner1: (id, text, icon name).
struct RunnerAction
{
    QString id;
    QString text;
    QString iconName;
};

QDBusArgument& operator<<(QDBusArgument& argument, const RunnerMatch& match);
const QDBusArgument& operator>>(const QDBusArgument& argument, RunnerMatch& match);
QDBusArgument& operator<<(QDBusArgument& argument, const RunnerAction& action);
const QDBusArgument& operator>>(const QDBusArgument& argument, RunnerAction& action);

// org.kde.krunner1: KDE Plasma's KRunner. A match shows the issuer and the account name (never a code);
// running it copies its current code.
class KRunnerRunner : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.krunner1")

public:
    explicit KRunnerRunner(SearchService& service);

    // KRunner's match types.
    static constexpr int kPossibleMatch = 30;
    static constexpr int kExactMatch = 100;

public Q_SLOTS:
    QList<RunnerAction> Actions();
    QList<RunnerMatch> Match(const QString& query);
    void Run(const QString& matchId, const QString& actionId);

private:
    SearchService& m_service;
};

} // namespace quillo

Q_DECLARE_METATYPE(quillo::RunnerMatch)
Q_DECLARE_METATYPE(quillo::RunnerAction)
