#pragma once

#include "app/shell/ModalOverlay.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QPushButton;

namespace quillo {

// One choice of an ActionChooser: its label, its icon (a name of the icon set) and what it starts.
struct ActionChooserItem
{
    QString label;
    QString icon;
    std::function<QCoro::Task<>()> action;
};

// A modal card over the dimmed window (at most 420 px wide): a title, a message when there is one, one
// full-width button per item and "取消". Escape cancels.
class ActionChooser : public ModalOverlay
{
    Q_OBJECT

public:
    ActionChooser(QWidget* anchor, const QString& title, const QString& message,
                  const QList<ActionChooserItem>& items);

    QString title() const { return m_title; }
    QString message() const { return m_message; }
    int itemCount() const { return static_cast<int>(m_items.size()); }
    QPushButton* itemButton(int index) const { return m_items.value(index); }
    QPushButton* cancelButton() const { return m_cancel; }

    // Shows the chooser; the index of the item pressed, or nothing after "取消", Escape or a closed window.
    static QCoro::Task<std::optional<int>> choose(QWidget* anchor, QString title, QString message,
                                                  QList<ActionChooserItem> items);
    // Shows the chooser and, once it has closed, runs the chosen item's action and waits for it.
    static QCoro::Task<> run(QWidget* anchor, QString title, QString message, QList<ActionChooserItem> items);

private:
    QString m_title;
    QString m_message;
    QList<QPushButton*> m_items;
    QPushButton* m_cancel;
};

} // namespace quillo
