#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

namespace quillo {

class AccountListView;

// What assistive technology sees of the account list: one focusable item per tile, labelled with the
// issuer, the name and the copy state, described by its countdown, with a press action (copy) and the
// custom action "更多操作".
class AccountListAccessible : public QAccessibleWidget
{
public:
    explicit AccountListAccessible(AccountListView* view);
    ~AccountListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // Installs the factory that gives AccountListView this interface (once per process).
    static void installFactory();

    static QString moreActionName();

private:
    AccountListView* view() const;
    void dropItems();

    mutable QHash<int, QAccessible::Id> m_items;
    QMetaObject::Connection m_resetConnection;
};

} // namespace quillo
