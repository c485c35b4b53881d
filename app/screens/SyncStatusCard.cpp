/*
 * Turns the sync engine's state into one plain view value and paints that value onto the card. The
 * engine's change signal leads to redraw(), which passes status, running flag and last error to
 * syncCardView(); show() keeps the result in m_view and copies it into the labels, symbol and
 * button. A click goes through act(), which reads the action from that same m_view, so the button
 * does what its label says. All decisions sit in syncCardView(), which touches no widget.
 */
#include "app/screens/SyncStatusCard.h"

#include "app/common/Detached.h"
#include "app/service/ServiceErrors.h"
#include "app/service/SyncEngine.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Icons.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillo {

namespace {

// Compares the category with the known ones in turn. An unknown category gives an empty string,
// which the caller tests with isEmpty() to move on to its other texts.
QString detailOfCategory(const QString& category)
{
    if (category == SyncCategory::auth) return QStringLiteral("登录已过期，重新登录后继续同步。");
    if (category == SyncCategory::network) return QStringLiteral("无法连接网络，本机数据仍可使用。");
    if (category == SyncCategory::timeout) return QStringLiteral("连接超时，请检查网络后重试。");
    if (category == SyncCategory::server) return QStringLiteral("云端暂时不可用，请稍后重试。");
    if (category == SyncCategory::conflict)
        return QStringLiteral("验证码记录存在同步冲突，请确认登录账号并更新客户端。");
    if (category == SyncCategory::response) return QStringLiteral("暂时无法确认云端数据，请重试。");
    if (category == SyncCategory::storage) return QStringLiteral("无法保存同步状态，请检查本机存储后重试。");
    if (category == SyncCategory::insecure)
        return QStringLiteral("服务地址未加密（http），已停止同步；请改用 https 地址。");
    return {};
}

} // namespace

// The parts of the view are chosen separately but agree on precedence: running comes first, then a
// needed sign-in, then an error. With 3 pending changes and a network error, the title is "同步未完成",
// the detail names the network, the pending line still says 3 and the button offers a retry.
SyncCardView syncCardView(const SyncSnapshot& snapshot, bool running, const std::optional<QString>& lastError)
{
    SyncCardView view;
    const qsizetype pending = snapshot.pendingChanges.size();
    // The error passed in wins over the one stored in the snapshot, which is used only when the
    // first is absent.
    const std::optional<QString> shownError = lastError ? lastError : snapshot.error;
    const bool needsSignIn = SyncEngine::needsSignIn(snapshot);
    // Tells a user with no account on record from one whose sign-in expired. An absent error
    // compares unequal to auth, so it counts as the first case; an auth error without an e-mail
    // still asks to sign in again.
    const bool signedOutPrompt = needsSignIn && !snapshot.email && shownError != SyncCategory::auth;
    const bool everSucceeded = snapshot.lastSuccessMicros.has_value();

    view.symbol = running ? SyncCardView::Symbol::Progress
                          : (shownError ? SyncCardView::Symbol::Warning : SyncCardView::Symbol::Cloud);

    // The order of the branches is the priority. Pending changes are named only when no sign-in or
    // error stands in the way, and the "synced" title is reached only with nothing pending and at
    // least one earlier success.
    if (running && !everSucceeded)
        view.title = QStringLiteral("正在进行首次同步…");
    else if (running)
        view.title = QStringLiteral("正在同步…");
    else if (needsSignIn && signedOutPrompt)
        view.title = QStringLiteral("登录后开始同步");
    else if (needsSignIn)
        view.title = QStringLiteral("需要重新登录");
    else if (shownError)
        view.title = QStringLiteral("同步未完成");
    else if (pending > 0)
        view.title = QStringLiteral("有 %1 项更改待同步").arg(pending);
    else if (!everSucceeded)
        view.title = QStringLiteral("尚未完成首次同步");
    else
        view.title = QStringLiteral("已与云端同步");

    // A stored category we do not know falls through to the pending-count texts.
    const QString categoryDetail = shownError ? detailOfCategory(*shownError) : QString();
    // The signed-out prompt is tested before the category text, so a leftover network error
    // doesn't replace the invitation to sign in. An expired sign-in skips that branch and gets the
    // auth text.
    if (running)
        view.detail = QStringLiteral("同步期间可以继续使用验证码。");
    else if (signedOutPrompt)
        view.detail = QStringLiteral("验证码已保存在本机，注册或登录后会自动同步到账号。");
    else if (!categoryDetail.isEmpty())
        view.detail = categoryDetail;
    else if (pending == 0)
        view.detail = QStringLiteral("同步本机更改，并获取云端最新数据。");
    else
        view.detail = QStringLiteral("本机更改已保存，正在等待同步到云端。");

    if (pending > 0) view.pendingLine = QStringLiteral("待同步：%1 项更改").arg(pending);
    if (!everSucceeded) {
        view.lastSuccessLine = QStringLiteral("上次成功同步：尚无记录");
    } else {
        // The stored time is in microseconds and Qt expects milliseconds: 5,250,000 becomes 5,250.
        // Dereferencing is valid here because everSucceeded is true.
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(*snapshot.lastSuccessMicros / 1000).toLocalTime();
        view.lastSuccessLine =
            QStringLiteral("上次成功同步：") + at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    // No automatic retry is promised when the user has to sign in or when the state could not be
    // saved locally.
    if (shownError && !needsSignIn && *shownError != SyncCategory::storage)
        view.retryHint = QStringLiteral("应用打开时会自动重试，也可立即手动重试。");

    // Action None makes show() disable the button, so no second sync can be started from the card
    // during a run.
    if (running) {
        view.buttonLabel = QStringLiteral("同步中…");
        view.action = SyncCardView::Action::None;
    } else if (needsSignIn) {
        view.buttonLabel = signedOutPrompt ? QStringLiteral("登录 / 注册") : QStringLiteral("重新登录");
        view.action = SyncCardView::Action::SignIn;
    } else {
        view.buttonLabel = shownError ? QStringLiteral("重试同步") : QStringLiteral("立即同步");
        view.action = SyncCardView::Action::SyncNow;
    }
    view.errorTint = !running && shownError.has_value();
    return view;
}

// Keeps a reference to the engine, so the engine must outlive the card. The final redraw() fills
// the labels at once instead of waiting for the first change signal.
SyncStatusCard::SyncStatusCard(SyncEngine& engine, std::function<void()> signInAction, QWidget* parent)
    : QFrame(parent), m_engine(engine), m_signInAction(std::move(signInAction))
{
    // show() selects the card by this name in its style sheet, so background and border apply to
    // the frame and not to the labels inside it. Change both together.
    setObjectName(QStringLiteral("cloud-sync-status"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // Spinner and symbol share the place before the title; show() keeps exactly one of them
    // visible.
    m_busy = new BusyIndicator(18, this);
    m_symbol = new QLabel(this);
    m_symbol->setFixedSize(20, 20);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("syncCardTitle"));
    setTextRole(m_title, TextRole::Heading);
    m_title->setWordWrap(true);
    header->addWidget(m_busy, 0, Qt::AlignVCenter);
    header->addWidget(m_symbol, 0, Qt::AlignVCenter);
    header->addWidget(m_title, 1);
    layout->addLayout(header);

    auto caption = [this](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QLatin1String(name));
        setTextRole(label, TextRole::Caption);
        label->setWordWrap(true);
        return label;
    };
    m_detail = caption("syncCardDetail");
    m_pending = caption("syncCardPending");
    m_lastSuccess = caption("syncCardLastSuccess");
    m_retryHint = caption("syncCardRetryHint");
    for (QLabel* label : {m_detail, m_pending, m_lastSuccess, m_retryHint})
        layout->addWidget(label);

    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("syncCardButton"));
    setButtonVariant(m_button, ButtonVariant::Secondary);
    m_button->setMinimumHeight(palette::controlHeight);
    layout->addSpacing(4);
    layout->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &SyncStatusCard::act);
    connect(&m_engine, &SyncEngine::changed, this, &SyncStatusCard::redraw);
    redraw();
}

void SyncStatusCard::redraw()
{
    show(syncCardView(m_engine.status(), m_engine.running(), m_engine.lastError()));
}

void SyncStatusCard::show(const SyncCardView& view)
{
    m_view = view;
    m_busy->setVisible(m_view.symbol == SyncCardView::Symbol::Progress);
    m_symbol->setVisible(m_view.symbol != SyncCardView::Symbol::Progress);
    // Progress sets no pixmap, since the symbol label is hidden then.
    if (m_view.symbol == SyncCardView::Symbol::Cloud)
        m_symbol->setPixmap(themedPixmap(QStringLiteral("cloud"), 20, palette::accent()));
    else if (m_view.symbol == SyncCardView::Symbol::Warning)
        m_symbol->setPixmap(themedPixmap(QStringLiteral("triangle-alert"), 20, palette::systemRed()));
    m_title->setText(m_view.title);
    m_detail->setText(m_view.detail);
    m_pending->setText(m_view.pendingLine.value_or(QString()));
    // A hidden label takes no room in the layout, so an absent line leaves no gap.
    m_pending->setVisible(m_view.pendingLine.has_value());
    m_lastSuccess->setText(m_view.lastSuccessLine);
    m_retryHint->setText(m_view.retryHint.value_or(QString()));
    m_retryHint->setVisible(m_view.retryHint.has_value());
    m_button->setText(m_view.buttonLabel);
    m_button->setEnabled(m_view.action != SyncCardView::Action::None);
    // Palette colours are read again at each draw, so the style sheet is rebuilt here and not once
    // in the constructor.
    const QColor background = m_view.errorTint ? palette::redTint() : palette::surface();
    setStyleSheet(
        QStringLiteral("#cloud-sync-status { background: %1; border: 1px solid %2; border-radius: %3px; }")
            .arg(background.name(), palette::border().name())
            .arg(palette::cardRadius));
}

void SyncStatusCard::act()
{
    switch (m_view.action) {
    case SyncCardView::Action::None:
        return;
    case SyncCardView::Action::SignIn:
        // The callback may be empty, and calling an empty std::function would throw.
        if (m_signInAction) m_signInAction();
        return;
    case SyncCardView::Action::SyncNow:
        // The click handler can't wait for the task, so it runs detached; the card follows its
        // progress through the engine's change signal.
        startDetached(m_engine.requestSync(false), "sync now");
        return;
    }
}

} // namespace quillo
