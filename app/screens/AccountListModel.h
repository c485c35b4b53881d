#pragma once

#include "app/common/Clock.h"
#include "app/vault/Account.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>

class QTimer;

namespace quillo {

// The vault's accounts that match the search, in stored order. Rows hold only the account: the code
// and countdown are computed by the delegate when a row is painted, so only visible rows cost time.
// The model also keeps each tile's short-lived "copied" mark, keyed by account id.
class AccountListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        AccountIdRole = Qt::UserRole + 1,
        CopiedRole,
    };

    explicit AccountListModel(Clock clock, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setAccounts(QList<Account> accounts);
    void setSearchText(const QString& text);

    const QList<Account>& allAccounts() const { return m_accounts; }
    const Account& accountAt(int row) const;
    int rowOfId(const QString& id) const;

    // Sets the copied mark of an account and (re)starts its reset timer.
    void markCopied(const QString& id);
    bool isCopied(const QString& id) const { return m_copiedTimers.contains(id); }
    void setCopiedResetMs(int ms) { m_copiedResetMs = ms; }
    // Milliseconds until the mark clears; -1 when the account is not marked.
    int copiedRemainingMs(const QString& id) const;

    // Whether the account's code can be computed now; a tile without a code cannot be copied.
    bool isCopyable(const Account& account) const;

private:
    void rebuildRows();
    void emitRowChanged(const QString& id);

    Clock m_clock;
    QList<Account> m_accounts;
    QList<int> m_rows; // indexes into m_accounts of the matching accounts
    QString m_query;
    QHash<QString, QTimer*> m_copiedTimers;
    int m_copiedResetMs = 1200;
};

} // namespace quillo
