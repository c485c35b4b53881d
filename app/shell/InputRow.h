#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quillo {

// A one-line text input with a leading icon and a placeholder. In password mode every character
// shows as "•".
class InputRow : public QFrame
{
    Q_OBJECT

public:
    enum class Mode { Plain, Password };

    InputRow(const QString& iconName, const QString& placeholder, Mode mode = Mode::Plain,
             QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return m_edit; }
    QString text() const;
    void setText(const QString& text);
    // Adds an eye button at the end that shows and hides the typed text ("显示密码" / "隐藏密码"), so the
    // user may check a password; named "revealPassword".
    QToolButton* addRevealToggle();

Q_SIGNALS:
    void textChanged(const QString& text);
    void returnPressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* m_icon;
    QLineEdit* m_edit;
    bool m_maskRefreshed = false;
};

} // namespace quillo
