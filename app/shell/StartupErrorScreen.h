#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace quillo {

// What the window shows when the local data cannot be read at start-up: the message and one button
// "重试", nothing else can be reached.
class StartupErrorScreen : public QWidget
{
    Q_OBJECT

public:
    explicit StartupErrorScreen(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;
    // The reason under the message (the store's own failure text); hidden when empty.
    void setDetail(const QString& detail);
    QString detail() const;
    QPushButton* retryButton() const { return m_retry; }

Q_SIGNALS:
    void retryRequested();

private:
    QString m_text;
    QLabel* m_message;
    QLabel* m_detail;
    QPushButton* m_retry;
};

} // namespace quillo
