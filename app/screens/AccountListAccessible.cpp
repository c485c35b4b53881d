/*
 * Presents the account list to assistive technology as a list whose tiles are plain interfaces
 * addressed by row, not widgets. Qt reaches the list object through the installed factory; the
 * list builds a tile when it is first asked for, registers it with QAccessible and keeps its id by
 * row. A model reset drops the tiles built so far, since a row may then stand for another account.
 * Tile actions end as signals of the view.
 */
#include "app/screens/AccountListAccessible.h"

#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"

namespace quillo {

namespace {

// Stands for a row number, not an account, and keeps no copy of the account's data, so it shows
// what the model has in that row now. A client may still ask after the view is gone or the list
// has shrunk, hence the isValid() checks before the row is used.
class AccountTileAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    AccountTileAccessible(AccountListView* view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override { return m_view && m_row < m_view->accountModel()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_view.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text kind) const override
    {
        if (!isValid()) return {};
        const QModelIndex index = m_view->accountModel()->index(m_row);
        switch (kind) {
        case QAccessible::Name:
            return index.data(Qt::AccessibleTextRole).toString();
        case QAccessible::Description:
            return index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }

    QRect rect() const override
    {
        if (!isValid()) return {};
        const QRect local = m_view->tileRect(m_row);
        return QRect(m_view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focused = m_view->hasFocus() && m_view->currentIndex().row() == m_row;
        // A tile that is partly visible counts as on screen.
        state.offscreen = !m_view->viewport()->rect().intersects(m_view->tileRect(m_row));
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast comes before the conversion to void*: the action base lies at another address
        // than the first base, and void* cannot be adjusted later.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override
    {
        return {pressAction(), AccountListAccessible::moreActionName()};
    }

    QString localizedActionName(const QString& name) const override
    {
        if (name == pressAction()) return QStringLiteral("复制");
        return name;
    }

    void doAction(const QString& name) override
    {
        if (!isValid()) return;
        // Taken into a local before emitting, because a slot that resets the model causes this
        // tile to be deleted.
        const QString id = m_view->accountModel()->accountAt(m_row).id;
        if (name == pressAction())
            Q_EMIT m_view->copyRequested(id);
        else if (name == AccountListAccessible::moreActionName())
            Q_EMIT m_view->moreActionsRequested(id);
    }

    QStringList keyBindingsForAction(const QString& name) const override
    {
        if (name == pressAction()) return {QStringLiteral("Return"), QStringLiteral("Space")};
        if (name == AccountListAccessible::moreActionName())
            return {QStringLiteral("Shift+F10"), QStringLiteral("Menu")};
        return {};
    }

private:
    QPointer<AccountListView> m_view;
    int m_row;
};

// Null lets Qt go on to other factories. The cast backs up the name test, so an object of another
// type never reaches the constructor.
QAccessibleInterface* accountListFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String(AccountListView::staticMetaObject.className()))
        if (auto* view = qobject_cast<AccountListView*>(object)) return new AccountListAccessible(view);
    return nullptr;
}

} // namespace

AccountListAccessible::AccountListAccessible(AccountListView* view)
    : QAccessibleWidget(view, QAccessible::List, QStringLiteral("验证码"))
{
    // Rows are replaced wholesale on every reload; the items are rebuilt on demand.
    m_resetConnection = QObject::connect(view->accountModel(), &QAbstractItemModel::modelReset, view,
                                         [this] { dropItems(); });
}

AccountListAccessible::~AccountListAccessible()
{
    // The lambda captures this, but its context is the view, which can outlive this object; left
    // connected, a later reset would call into freed memory.
    QObject::disconnect(m_resetConnection);
    dropItems();
}

QString AccountListAccessible::moreActionName() { return QStringLiteral("更多操作"); }

void AccountListAccessible::installFactory()
{
    // The static's initialiser runs once, so repeated calls do not register the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(accountListFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

AccountListView* AccountListAccessible::view() const { return static_cast<AccountListView*>(widget()); }

void AccountListAccessible::dropItems()
{
    // The map is emptied before the deletions, so a lookup made during them cannot find an id
    // about to go.
    const auto ids = m_items.values();
    m_items.clear();
    for (QAccessible::Id id : ids)
        QAccessible::deleteAccessibleInterface(id);
}

int AccountListAccessible::childCount() const { return view()->accountModel()->rowCount(); }

QAccessibleInterface* AccountListAccessible::child(int index) const
{
    if (index < 0 || index >= childCount()) return nullptr;
    auto found = m_items.constFind(index);
    if (found != m_items.constEnd()) return QAccessible::accessibleInterface(*found);
    // Registering hands the tile to QAccessible's cache, which owns it from then on; dropItems()
    // therefore deletes by id and not by pointer.
    auto* item = new AccountTileAccessible(view(), index);
    m_items.insert(index, QAccessible::registerAccessibleInterface(item));
    return item;
}

int AccountListAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    // Searching the tiles built so far is enough, as child() is where they are made; no tile is
    // created just to be compared.
    for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it)
        if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
    return -1;
}

QAccessibleInterface* AccountListAccessible::childAt(int x, int y) const
{
    // x and y are screen coordinates; a point that hits no item gives an invalid index and so
    // null.
    const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface* AccountListAccessible::focusChild() const
{
    // Null while the view lacks focus, even if it has a current row, which agrees with the focused
    // state the tile reports.
    if (!view()->hasFocus() || !view()->currentIndex().isValid()) return nullptr;
    return child(view()->currentIndex().row());
}

} // namespace quillo
