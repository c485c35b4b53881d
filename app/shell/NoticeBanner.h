#pragma once

#include <QFrame>

class QLabel;

namespace quillo {

// An icon and a message in a tinted, rounded box. The tint tells an error from a hint.
class NoticeBanner : public QFrame
{
    Q_OBJECT

public:
    enum class Kind { Error, Hint };

    explicit NoticeBanner(Kind kind, const QString& message = {}, QWidget* parent = nullptr);
    void setKind(Kind kind);
    Kind kind() const { return m_kind; }
    void setMessage(const QString& message);
    // Replaces the kind's own icon with another of the icon set, in the kind's colour.
    void setIcon(const QString& name);
    QString message() const;

private:
    Kind m_kind;
    QLabel* m_icon;
    QLabel* m_message;
};

} // namespace quillo
