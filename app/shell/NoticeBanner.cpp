/*
 * Shows an icon beside a wrapped, selectable message and styles both by kind. The constructor
 * builds the labels and leaves the look to setKind(), which can be called again later to switch an
 * existing banner.
 */
#include "app/shell/NoticeBanner.h"

#include "app/shell/Icons.h"
#include "app/shell/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quillo {

NoticeBanner::NoticeBanner(Kind kind, const QString& message, QWidget* parent)
    : QFrame(parent), m_kind(kind), m_icon(new QLabel(this)), m_message(new QLabel(message, this))
{
    setProperty("noticeBanner", true);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 11, 14, 11);
    layout->setSpacing(10);
    m_icon->setFixedSize(18, 18);
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_message, 1);
    setKind(kind);
}

void NoticeBanner::setKind(Kind kind)
{
    m_kind = kind;
    const bool error = kind == Kind::Error;
    // The style sheet can select on this property, but Qt doesn't re-evaluate such rules when a
    // property changes, hence the repolish calls below.
    setProperty("kind", error ? QStringLiteral("error") : QStringLiteral("hint"));
    // This overwrites an icon chosen with setIcon(), so set the kind first and the icon after it.
    m_icon->setPixmap(themedPixmap(error ? QStringLiteral("circle-alert") : QStringLiteral("info"), 18,
                                   error ? palette::redText() : palette::accentPressed()));
    setAccessibleName(error ? QStringLiteral("错误") : QStringLiteral("提示"));
    repolish(this);
    repolish(m_message);
}

void NoticeBanner::setIcon(const QString& name)
{
    m_icon->setPixmap(
        themedPixmap(name, 18, m_kind == Kind::Error ? palette::redText() : palette::accentPressed()));
}

void NoticeBanner::setMessage(const QString& message) { m_message->setText(message); }

QString NoticeBanner::message() const { return m_message->text(); }

} // namespace quillo
