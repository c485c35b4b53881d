#include "app/screens/HomeKeys.h"

#include "app/screens/AccountListView.h"
#include "app/screens/HomeScreen.h"
#include "app/shell/InputRow.h"
#include "app/shell/ModalOverlay.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

namespace quillo {

namespace {

// Escape and Down inside the search field.
class SearchKeys : public QObject
{
public:
    SearchKeys(HomeScreen* home) : QObject(home), m_home(home) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier) return false;
        if (key->key() == Qt::Key_Escape && !m_home->searchField()->text().isEmpty()) {
            m_home->searchField()->setText({});
            return true;
        }
        if (key->key() == Qt::Key_Down) {
            AccountListView* list = m_home->listView();
            if (!list->model() || list->model()->rowCount() == 0 || !list->isVisible()) return false;
            list->setCurrentIndex(list->model()->index(0, 0));
            list->setFocus(Qt::TabFocusReason);
            return true;
        }
        return false;
    }

private:
    HomeScreen* m_home;
};

// True while no popup covers the window and the screen is the one showing.
bool canAct(HomeScreen* home)
{
    if (!home->isVisible()) return false;
    for (const ModalOverlay* overlay : home->window()->findChildren<ModalOverlay*>())
        if (overlay->isVisible()) return false;
    return true;
}

} // namespace

void installHomeKeys(HomeScreen* home)
{
    home->searchField()->lineEdit()->installEventFilter(new SearchKeys(home));

    const auto shortcut = [home](const QKeySequence& keys, auto action) {
        auto* made = new QShortcut(keys, home);
        // The window's shortcut, while this screen is in it (also when the list has the focus).
        made->setContext(Qt::WindowShortcut);
        QObject::connect(made, &QShortcut::activated, home, [home, action] {
            if (canAct(home)) action();
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [home] {
        home->searchField()->lineEdit()->setFocus(Qt::ShortcutFocusReason);
        home->searchField()->lineEdit()->selectAll();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [home] {
        if (home->addButton()->isEnabled()) home->addButton()->click();
    });
    // Closing the window is what quits: open flows end first, as when the window manager closes it.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), home);
    quit->setContext(Qt::WindowShortcut);
    QObject::connect(quit, &QShortcut::activated, home, [home] { home->window()->close(); });
}

} // namespace quillo
