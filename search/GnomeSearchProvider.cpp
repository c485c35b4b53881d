/*
 * Answers GNOME Shell's search from the account index of the SearchService that owns this object:
 * a search yields ids, and the metas call turns ids into titles. Search, metas and activation
 * calls from D-Bus are answered at once when the service's data is current; otherwise the service
 * keeps the request and replies later. Direct calls use whatever has been read so far.
 */
#include "search/GnomeSearchProvider.h"

#include "app/common/ApplicationId.h"
#include "search/SearchService.h"

#include <QDBusMetaType>

namespace quillo {

GnomeSearchProvider::GnomeSearchProvider(SearchService& service) : QObject(&service), m_service(service)
{
    setObjectName(QStringLiteral("gnomeSearchProvider"));
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

QStringList GnomeSearchProvider::search(const QStringList& terms)
{
    SearchService& service = m_service;
    if (calledFromDBus()) {
        // On false the service holds the message and replies itself, so the automatic reply must
        // be suppressed and the empty list is not sent. The lambda copies the terms because it may
        // run after this method has returned.
        if (!service.answerWhenFresh(connection(), message(),
                                     [&service, terms] { return QVariantList{service.searchIds(terms)}; })) {
            setDelayedReply(true);
            return {};
        }
    }
    return service.searchIds(terms);
}

QStringList GnomeSearchProvider::GetInitialResultSet(const QStringList& terms) { return search(terms); }

QStringList GnomeSearchProvider::GetSubsearchResultSet(const QStringList& previousResults,
                                                       const QStringList& terms)
{
    // Searching afresh costs no more than filtering, and sees a vault that changed in between.
    Q_UNUSED(previousResults);
    return search(terms);
}

QList<QVariantMap> GnomeSearchProvider::GetResultMetas(const QStringList& identifiers)
{
    SearchService& service = m_service;
    auto metas = [&service, identifiers] {
        QList<QVariantMap> out;
        for (const QString& id : identifiers) {
            // This id is not an account, so the name lookup below would drop it.
            if (id == SearchService::lockedResultId()) {
                out.append(QVariantMap{
                    {QStringLiteral("id"), id},
                    {QStringLiteral("name"), SearchService::lockedResultText()},
                    {QStringLiteral("description"), QStringLiteral("打开 Quillo 解锁")},
                    {QStringLiteral("gicon"), applicationId()},
                });
                continue;
            }
            const std::optional<AccountIndex::Names> names = service.index().names(id);
            // An account can vanish between the search and this call; the reply then has fewer
            // entries than identifiers.
            if (!names) continue;
            // Issuer "Mail" and name "work" give title "Mail" and description "work"; a blank
            // issuer gives title "work" and no description.
            const bool hasIssuer = !names->issuer.trimmed().isEmpty();
            out.append(QVariantMap{
                {QStringLiteral("id"), id},
                {QStringLiteral("name"), hasIssuer ? names->issuer : names->name},
                {QStringLiteral("description"), hasIssuer ? names->name : QString()},
                {QStringLiteral("gicon"), applicationId()},
            });
        }
        return out;
    };
    if (calledFromDBus() && !service.answerWhenFresh(connection(), message(), [metas] {
            return QVariantList{QVariant::fromValue(metas())};
        })) {
        setDelayedReply(true);
        return {};
    }
    return metas();
}

void GnomeSearchProvider::ActivateResult(const QString& identifier, const QStringList& terms, uint timestamp)
{
    Q_UNUSED(terms);
    Q_UNUSED(timestamp);
    if (calledFromDBus()) {
        // True means the request is already handled and the normal empty reply goes out; false
        // means the reply follows the copy.
        if (!m_service.copyWhenRead(connection(), message(), identifier)) setDelayedReply(true);
        return;
    }
    m_service.copyCode(identifier);
}

void GnomeSearchProvider::LaunchSearch(const QStringList& terms, uint timestamp)
{
    Q_UNUSED(terms);
    Q_UNUSED(timestamp);
    m_service.launchApp();
}

} // namespace quillo
