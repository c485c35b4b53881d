/*
 * Shows a form for typing in an account and saves it. Enter in a field and the button both start
 * submit(), which turns the three texts into an account, awaits the repository and leaves the page
 * through finish(true). A rejected entry or a failed save keeps the page open with the reason in
 * the one error banner. m_saving ties this together: it is set before the save and cleared only
 * when the save failed, and while it is set submit() returns at once.
 */
#include "app/screens/ManualEntryScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Icons.h"
#include "app/shell/InputRow.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"
#include "app/vault/ManualEntry.h"
#include "app/vault/VaultRepository.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillo {

namespace {
Q_LOGGING_CATEGORY(lcManualEntry, "quillo.screens.manualentry")
} // namespace

ManualEntryScreen::ManualEntryScreen(VaultRepository& repository, QWidget* parent)
    : PageFrame(QStringLiteral("手动录入"), parent), m_repository(repository)
{
    setObjectName(QStringLiteral("manualEntryScreen"));
    auto* scroll = new QScrollArea(body());
    // The content follows the width of the viewport; with the horizontal bar switched off,
    // anything wider could not be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("manualEntryContent"));
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 20, 24, 24);
    auto* column = new QVBoxLayout;
    column->setSpacing(12);
    // The stretches 1, 8 and 1 centre the column at about four fifths of the width: with 1000
    // pixels inside the margins it gets about 800.
    outer->addStretch(1);
    outer->addLayout(column, 8);
    outer->addStretch(1);

    auto* heading = new QLabel(QStringLiteral("账户信息"), content);
    setTextRole(heading, TextRole::Heading);
    auto* note = new QLabel(QStringLiteral("发行方不是必填，但它会让后续列表更易读。"), content);
    setTextRole(note, TextRole::Caption);
    note->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(note);
    column->addSpacing(4);

    m_issuer = new InputRow(QStringLiteral("building-2"), QStringLiteral("发行方，例如 Google 或 GitHub"),
                            InputRow::Mode::Plain, content);
    m_name = new InputRow(QStringLiteral("user"), QStringLiteral("账户名，例如 name@example.com"),
                          InputRow::Mode::Plain, content);
    m_secret = new InputRow(QStringLiteral("lock-keyhole"), QStringLiteral("Base32 密钥"),
                            InputRow::Mode::Password, content);
    m_issuer->setObjectName(QStringLiteral("issuerField"));
    m_name->setObjectName(QStringLiteral("nameField"));
    m_secret->setObjectName(QStringLiteral("secretField"));
    // The secret is hidden from onlookers until the user asks to see it (to compare it with its source).
    m_secret->lineEdit()->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText |
                                              Qt::ImhSensitiveData);
    m_revealSecret = new QToolButton(m_secret);
    m_revealSecret->setObjectName(QStringLiteral("revealSecret"));
    m_revealSecret->setCheckable(true);
    m_revealSecret->setCursor(Qt::PointingHandCursor);
    m_revealSecret->setAutoRaise(true);
    m_revealSecret->setIconSize(QSize(18, 18));
    m_revealSecret->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    auto showRevealState = [this](bool revealed) {
        m_secret->lineEdit()->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        const QString text = revealed ? QStringLiteral("隐藏密钥") : QStringLiteral("显示密钥");
        m_revealSecret->setIcon(themedIcon(revealed ? QStringLiteral("eye-off") : QStringLiteral("eye"),
                                           palette::textSecondary()));
        m_revealSecret->setToolTip(text);
        m_revealSecret->setAccessibleName(text);
    };
    // An unchecked button emits no toggled signal at the start, so the first icon, tooltip and
    // echo mode are set by hand.
    showRevealState(false);
    connect(m_revealSecret, &QToolButton::toggled, this, showRevealState);
    // Inside the row's own layout the button takes space beside the text field instead of covering
    // the typed secret.
    if (auto* rowLayout = qobject_cast<QHBoxLayout*>(m_secret->layout()))
        rowLayout->addWidget(m_revealSecret);
    // A slot cannot await, so the coroutine is started detached. Passing the page as context drops
    // the connection when the page is destroyed.
    for (InputRow* field : {m_issuer, m_name, m_secret}) {
        column->addWidget(field);
        connect(field, &InputRow::returnPressed, this,
                [this] { startDetached(submit(), "save typed account"); });
    }

    m_error = new NoticeBanner(NoticeBanner::Kind::Error, {}, content);
    m_error->setObjectName(QStringLiteral("manualEntryError"));
    // Hidden explicitly, because errorMessage() takes a banner that is not hidden as a current
    // error.
    m_error->hide();
    column->addWidget(m_error);

    m_submit = new QPushButton(QStringLiteral("添加账户"), content);
    m_submit->setObjectName(QStringLiteral("manualEntrySubmit"));
    setButtonVariant(m_submit, ButtonVariant::Primary);
    m_submit->setMinimumHeight(palette::controlHeight + 4);
    m_submitBusy = new BusyIndicator(20, m_submit);
    m_submitBusy->setColour(Qt::white);
    m_submitBusy->hide();
    // The button gets a layout of its own to centre the indicator where its label stands;
    // setSaving() blanks the label so that the two do not overlap.
    auto* busyLayout = new QHBoxLayout(m_submit);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->addWidget(m_submitBusy, 0, Qt::AlignCenter);
    connect(m_submit, &QPushButton::clicked, this, [this] { startDetached(submit(), "save typed account"); });
    column->addSpacing(4);
    column->addWidget(m_submit);
    column->addStretch(1);

    // The content is handed over after its layout is in place, as QScrollArea requires; the scroll
    // area then owns it.
    scroll->setWidget(content);
    bodyLayout()->addWidget(scroll);
    // Giving the page focus puts the cursor in the issuer field.
    setFocusProxy(m_issuer);
}

// isHidden() reports only an explicit hide, so the answer is right even while the page itself is
// not on screen; isVisible() would be false then.
std::optional<QString> ManualEntryScreen::errorMessage() const
{
    if (m_error->isHidden()) return std::nullopt;
    return m_error->message();
}

// Nothing is awaited between the test of m_saving and setSaving(true), so two quick presses cannot
// both get through. An invalid entry returns before the busy state is entered and can be corrected
// straight away.
QCoro::Task<> ManualEntryScreen::submit()
{
    if (m_saving) co_return;
    std::optional<Account> account;
    try {
        account = accountFromManualEntry(m_issuer->text(), m_name->text(), m_secret->text());
    } catch (const FormatError& invalid) {
        setErrorMessage(invalid.message());
        co_return;
    }
    setSaving(true);
    setErrorMessage(std::nullopt);

    // The page can be destroyed while the save is awaited. The outcome is therefore kept in
    // locals, and no member is touched until this pointer has been tested.
    const QPointer self(this);
    bool stored = false;
    std::optional<QString> failure;
    try {
        co_await m_repository.saveAccount(*account);
        // Only a flag is set here. Calling finish() inside the try would report a failure of
        // leaving the page as a failed save.
        stored = true;
    } catch (...) {
        // The page stays open so the user can try again, with the reason in its error banner.
        failure = displayTextOf(std::current_exception());
        qCWarning(lcManualEntry) << "Saving the account failed:" << *failure;
    }
    if (!self) co_return;
    if (failure) setErrorMessage(failure);
    if (stored) {
        // The page is leaving; it stays busy so that a late press cannot store a second account.
        finish(true);
        co_return;
    }
    // Reached only after a failed save; it lets submit() accept the next attempt.
    setSaving(false);
}

// The button is not disabled while saving; the test in submit() is what turns further presses
// away. The accessible name is set explicitly because the visible text is empty during the save.
void ManualEntryScreen::setSaving(bool saving)
{
    m_saving = saving;
    m_submit->setText(saving ? QString() : QStringLiteral("添加账户"));
    m_submit->setAccessibleName(QStringLiteral("添加账户"));
    m_submitBusy->setVisible(saving);
}

// An absent message hides the banner but leaves its old text inside, which is why errorMessage()
// checks the hidden state before reading it.
void ManualEntryScreen::setErrorMessage(const std::optional<QString>& message)
{
    if (message) m_error->setMessage(*message);
    m_error->setVisible(message.has_value());
}

} // namespace quillo
