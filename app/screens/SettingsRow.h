#pragma once

#include <QAbstractButton>

class QLabel;
class QStackedWidget;

namespace quillo {

class BusyIndicator;
class ToggleSwitch;

// One row of a settings card: an icon, a title over a subtitle and a trailing element. A row with an
// action takes the keyboard focus and is pressed with the pointer, Enter or Space; a row without one is
// only read.
class SettingsRow : public QAbstractButton
{
    Q_OBJECT

public:
    enum class Trailing { None, Chevron, Check, Busy, Switch };

    SettingsRow(const QString& icon, const QString& title, const QString& subtitle,
                QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    void setTrailing(Trailing trailing);
    Trailing trailing() const { return m_trailing; }
    // Whether pressing the row does something (the `activated` signal).
    void setActionable(bool actionable);
    bool isActionable() const { return m_actionable; }
    // The switch of a Switch row (always present, shown only for that trailing element).
    ToggleSwitch* toggle() const { return m_switch; }

    QSize sizeHint() const override;

Q_SIGNALS:
    // The user pressed an actionable row.
    void activated();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void updateAccessibleText();

    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_subtitle;
    QStackedWidget* m_trailingStack;
    QLabel* m_chevron;
    QLabel* m_check;
    BusyIndicator* m_busy;
    ToggleSwitch* m_switch;
    QWidget* m_none;
    Trailing m_trailing = Trailing::None;
    bool m_actionable = false;
    bool m_hovered = false;
};

} // namespace quillo
