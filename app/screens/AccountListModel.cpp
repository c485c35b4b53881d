/*
 * Maps view rows onto the stored accounts through m_rows, a list of positions in m_accounts that
 * rebuildRows() refills inside a model reset when the accounts or the query change. Copied marks
 * live apart from the rows, as one running timer per account id, so a mark outlasts a reload or a
 * new search. The accessible texts are worked out from the clock when they are asked for, not
 * stored.
 */
#include "app/screens/AccountListModel.h"

#include "app/screens/TileText.h"
#include "app/vault/AccountText.h"
#include "app/vault/Totp.h"

#include <QTimer>

namespace quillo {

AccountListModel::AccountListModel(Clock clock, QObject* parent)
    : QAbstractListModel(parent), m_clock(std::move(clock))
{
}

int AccountListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant AccountListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const Account& account = accountAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return account.issuer;
    case Qt::AccessibleTextRole:
        return tileAccessibleText(account, isCopyable(account), isCopied(account.id));
    case Qt::AccessibleDescriptionRole:
        return countdownAccessibleText(secondsRemaining(m_clock, account.period));
    case AccountIdRole:
        return account.id;
    case CopiedRole:
        return isCopied(account.id);
    default:
        return {};
    }
}

void AccountListModel::setAccounts(QList<Account> accounts)
{
    beginResetModel();
    m_accounts = std::move(accounts);
    rebuildRows();
    endResetModel();
}

void AccountListModel::setSearchText(const QString& text)
{
    const QString query = normalizeSearchQuery(text);
    // Text that normalizes to the same query causes no reset, so the view keeps its current row.
    if (query == m_query) return;
    beginResetModel();
    m_query = query;
    rebuildRows();
    endResetModel();
}

// The row must be within [0, rowCount()); at() does not tolerate an index outside the list.
const Account& AccountListModel::accountAt(int row) const { return m_accounts.at(m_rows.at(row)); }

int AccountListModel::rowOfId(const QString& id) const
{
    for (int row = 0; row < m_rows.size(); ++row)
        if (accountAt(row).id == id) return row;
    return -1;
}

void AccountListModel::markCopied(const QString& id)
{
    QTimer* timer = m_copiedTimers.value(id);
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, id] {
            // The hash entry is the mark, so it goes before emitRowChanged() and views read the
            // cleared state. The timer is emitting at this moment, so it is deleted later.
            if (QTimer* done = m_copiedTimers.take(id)) done->deleteLater();
            emitRowChanged(id);
        });
        m_copiedTimers.insert(id, timer);
    }
    timer->start(m_copiedResetMs); // a second copy restarts the full period
    emitRowChanged(id);
}

int AccountListModel::copiedRemainingMs(const QString& id) const
{
    const QTimer* timer = m_copiedTimers.value(id);
    return timer ? timer->remainingTime() : -1;
}

bool AccountListModel::isCopyable(const Account& account) const
{
    return codeForAccount(m_clock, account).has_value();
}

void AccountListModel::rebuildRows()
{
    m_rows.clear();
    for (int i = 0; i < m_accounts.size(); ++i)
        if (accountMatchesQuery(m_accounts.at(i), m_query)) m_rows.append(i);
}

void AccountListModel::emitRowChanged(const QString& id)
{
    const int row = rowOfId(id);
    // A marked account may be filtered out or gone when its timer ends; then there is no row to
    // announce.
    if (row < 0) return;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {CopiedRole, Qt::AccessibleTextRole});
}

} // namespace quillo
