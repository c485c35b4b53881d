/*
 * Answers KRunner's queries from the account index of the SearchService that owns this object, and
 * converts matches and actions to and from their D-Bus structures. A query is split into terms,
 * the service returns matching ids, and each id becomes a match with a title and a relevance.
 * Match and Run calls arriving before the data is current are answered later by the service.
 */
#include "search/KRunnerRunner.h"

#include "app/common/ApplicationId.h"
#include "search/SearchService.h"

#include <QDBusMetaType>

namespace quillo {

QDBusArgument& operator<<(QDBusArgument& argument, const RunnerMatch& match)
{
    argument.beginStructure();
    // The order of the fields is the wire format, (sssida{sv}), and the reading operator must take
    // them in the same order.
    argument << match.id << match.text << match.iconName << match.type << match.relevance << match.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RunnerMatch& match)
{
    argument.beginStructure();
    argument >> match.id >> match.text >> match.iconName >> match.type >> match.relevance >> match.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const RunnerAction& action)
{
    argument.beginStructure();
    argument << action.id << action.text << action.iconName;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RunnerAction& action)
{
    argument.beginStructure();
    argument >> action.id >> action.text >> action.iconName;
    argument.endStructure();
    return argument;
}

KRunnerRunner::KRunnerRunner(SearchService& service) : QObject(&service), m_service(service)
{
    setObjectName(QStringLiteral("krunnerRunner"));
    // Qt D-Bus can only marshal these structures, alone or in a list, once their types are
    // registered.
    qDBusRegisterMetaType<RunnerMatch>();
    qDBusRegisterMetaType<QList<RunnerMatch>>();
    qDBusRegisterMetaType<RunnerAction>();
    qDBusRegisterMetaType<QList<RunnerAction>>();
}

QList<RunnerAction> KRunnerRunner::Actions()
{
    // The other slots restart the idle timer through the service calls they make; this one has to
    // do it itself.
    m_service.touch();
    // Running a match copies its code; no further actions.
    return {};
}

QList<RunnerMatch> KRunnerRunner::Match(const QString& query)
{
    SearchService& service = m_service;
    auto matches = [&service, query] {
        // Exactness is judged on the whole query, not on its terms. For issuer "Mail" and name
        // "work", the query "mail" is exact (1.0), while "mai" and "mail work" are found by their
        // terms but score 0.7.
        const QString needle = query.trimmed().toLower();
        QList<RunnerMatch> out;
        for (const QString& id : service.searchIds(AccountIndex::termsOf(query))) {
            if (id == SearchService::lockedResultId()) {
                RunnerMatch match;
                match.id = id;
                match.text = SearchService::lockedResultText();
                match.iconName = applicationId();
                match.type = kPossibleMatch;
                match.relevance = 0.5;
                match.properties.insert(QStringLiteral("subtext"), QStringLiteral("打开 Quillo 解锁"));
                out.append(match);
                continue;
            }
            const std::optional<AccountIndex::Names> names = service.index().names(id);
            if (!names) continue;
            const bool exact = names->issuer.toLower() == needle || names->name.toLower() == needle;
            RunnerMatch match;
            match.id = id;
            // Without an issuer the name stands alone, so the title does not begin with a bare
            // separator.
            match.text = names->issuer.trimmed().isEmpty()
                             ? names->name
                             : names->issuer + QStringLiteral(" / ") + names->name;
            match.iconName = applicationId();
            match.type = exact ? kExactMatch : kPossibleMatch;
            match.relevance = exact ? 1.0 : 0.7;
            match.properties.insert(QStringLiteral("subtext"), QStringLiteral("复制验证码"));
            out.append(match);
        }
        return out;
    };
    // The D-Bus check comes first because connection() and message() are only meaningful during
    // such a call. The lambda is copied into the request since it may run after this method has
    // returned, and it then looks the names up afresh.
    if (calledFromDBus() && !service.answerWhenFresh(connection(), message(), [matches] {
            return QVariantList{QVariant::fromValue(matches())};
        })) {
        setDelayedReply(true);
        return {};
    }
    return matches();
}

void KRunnerRunner::Run(const QString& matchId, const QString& actionId)
{
    Q_UNUSED(actionId);
    if (calledFromDBus()) {
        // For the locked entry this opens the app and returns true, so no delayed reply is needed.
        if (!m_service.copyWhenRead(connection(), message(), matchId)) setDelayedReply(true);
        return;
    }
    m_service.copyCode(matchId);
}

} // namespace quillo
