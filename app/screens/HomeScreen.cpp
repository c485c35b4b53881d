/*
 * Runs the main screen: a sidebar, a search field, the account list and the flows that start from
 * them. Accounts go from the repository into the model, and updateListState then picks the
 * loading, empty, no-match or list page from the model's state. Longer work is written as
 * coroutines, which the buttons start detached. Since the screen can be destroyed while one is
 * suspended, they hold a QPointer to it and check it before touching members again. Flows that may
 * change the accounts end in a reload and, where one is set, a sync request.
 */
#include "app/screens/HomeScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/common/Text.h"
#include "app/desktop/SecretClipboard.h"
#include "app/platform/FileDialogs.h"
#include "app/screens/AccountListModel.h"
#include "app/screens/AccountListView.h"
#include "app/screens/AddCodeChooser.h"
#include "app/screens/HomeKeys.h"
#include "app/screens/ImportFlows.h"
#include "app/screens/ManualEntryScreen.h"
#include "app/shell/BrandHeader.h"
#include "app/shell/BusyIndicator.h"
#include "app/shell/Icons.h"
#include "app/shell/InputRow.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/vault/Totp.h"
#include "app/vault/VaultRepository.h"
#include "embedding/MethodChannel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcHome, "quillo.screens.home")

} // namespace

// The order matters: updateListState needs the stack, its pages and the list from buildMain, and
// installHomeKeys reaches for the search field created there. The sidebar may come first, because
// its handler uses the search field only when clicked.
HomeScreen::HomeScreen(Services services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_model(new AccountListModel(m_services.clock, this))
{
    setObjectName(QStringLiteral("homeScreen"));
    setAttribute(Qt::WA_StyledBackground, true);
    m_model->setCopiedResetMs(m_services.copiedResetMs);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildSidebar());
    layout->addWidget(buildMain(), 1);
    updateListState();
    installHomeKeys(this);
}

HomeScreen::~HomeScreen() = default;

QWidget* HomeScreen::buildSidebar()
{
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("homeSidebar"));
    sidebar->setAttribute(Qt::WA_StyledBackground, true);
    sidebar->setFixedWidth(208);
    // Each arg call fills the lowest markers still open, so the values must come in marker order:
    // two colours, the radius, then five more colours. %7 appears twice and gets the accent colour
    // in both places.
    sidebar->setStyleSheet(
        QStringLiteral(
            "QWidget#homeSidebar { background: %1; border-right: 1px solid %2; }"
            "QPushButton[sidebarEntry=\"true\"] { text-align: left; padding: 0 12px; border: none;"
            " border-radius: %3px; font-size: 14px; color: %4; background: transparent; }"
            "QPushButton[sidebarEntry=\"true\"]:hover { background: %5; }"
            "QPushButton[sidebarEntry=\"true\"]:checked { background: %6; color: %7; font-weight: 700; }"
            "QPushButton[sidebarEntry=\"true\"]:focus { border: 1px solid %7; }"
            "QPushButton[sidebarEntry=\"true\"]:disabled { color: %8; }")
            .arg(palette::surface().name(), palette::border().name())
            .arg(palette::controlRadius)
            .arg(palette::textPrimary().name(), palette::surfaceMuted().name(), palette::accentTint().name(),
                 palette::accent().name(), palette::textTertiary().name()));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(16, 20, 16, 16);
    column->setSpacing(6);
    column->addWidget(new BrandHeader(BrandHeader::Layout::Inline, sidebar));
    column->addSpacing(18);

    auto entry = [sidebar](const QString& icon, const QString& text, const QString& name) {
        auto* button = new QPushButton(text, sidebar);
        button->setObjectName(name);
        // The style sheet above selects on this property, so a button without it would not get the
        // sidebar look.
        button->setProperty("sidebarEntry", true);
        button->setIcon(themedIcon(icon, palette::textSecondary()));
        button->setIconSize(QSize(18, 18));
        button->setMinimumHeight(palette::controlHeight);
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    m_codesEntry = entry(QStringLiteral("lock"), QStringLiteral("验证码"), QStringLiteral("codesEntry"));
    m_codesEntry->setCheckable(true);
    m_codesEntry->setChecked(true);
    m_codesEntry->setIcon(themedIcon(QStringLiteral("lock"), palette::accent()));
    // Stays selected: the list is the only section this sidebar switches to.
    connect(m_codesEntry, &QPushButton::clicked, this, [this] {
        // A click on a checkable button toggles it, so the entry would lose its mark if it were
        // not checked again here.
        m_codesEntry->setChecked(true);
        m_search->setText({});
    });
    m_settingsEntry =
        entry(QStringLiteral("settings"), QStringLiteral("设置"), QStringLiteral("settingsEntry"));
    connect(m_settingsEntry, &QPushButton::clicked, this,
            [this] { startDetached(runSettings(), "open settings"); });
    // Without a settings page to open, the entry would do nothing when pressed.
    m_settingsEntry->setEnabled(bool(m_services.openSettings));
    column->addWidget(m_codesEntry);
    column->addWidget(m_settingsEntry);
    column->addStretch(1);
    return sidebar;
}

// The button shows only if the caller allows locking and a lockNow callback was supplied. m_lock
// is created in buildMain, so this can be called only after construction.
void HomeScreen::setLockAvailable(bool available) { m_lock->setVisible(available && m_services.lockNow); }

QWidget* HomeScreen::buildMain()
{
    auto* main = new QWidget(this);
    main->setObjectName(QStringLiteral("homeMain"));
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(28, 24, 28, 0);
    column->setSpacing(16);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("验证码"), main);
    setTextRole(title, TextRole::Title);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    m_lock = new QPushButton(QStringLiteral("立即锁定"), main);
    m_lock->setObjectName(QStringLiteral("lockButton"));
    setButtonVariant(m_lock, ButtonVariant::Secondary);
    m_lock->setIcon(themedIcon(QStringLiteral("lock"), palette::textSecondary()));
    m_lock->setIconSize(QSize(16, 16));
    m_lock->setToolTip(QStringLiteral("立即锁定（Ctrl+L）"));
    // Stays hidden until setLockAvailable turns it on.
    m_lock->hide();
    connect(m_lock, &QPushButton::clicked, this, [this] {
        if (m_services.lockNow) m_services.lockNow();
    });
    titleRow->addWidget(m_lock);
    column->addLayout(titleRow);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    m_search =
        new InputRow(QStringLiteral("search"), QStringLiteral("搜索账户"), InputRow::Mode::Plain, main);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->lineEdit()->setClearButtonEnabled(true);
    connect(m_search, &InputRow::textChanged, this, [this](const QString& text) {
        // The filter must be applied first, because updateListState reads the filtered row count
        // to tell a match from no match.
        m_model->setSearchText(text);
        updateListState();
    });
    // Down from the search field goes straight to the first tile.
    connect(m_search, &InputRow::returnPressed, this, [this] {
        // Handles the Return key: focus moves to the list only if it has a row, otherwise typing
        // goes on in the search field.
        if (m_model->rowCount() > 0) m_list->setFocus(Qt::TabFocusReason);
    });
    row->addWidget(m_search, 1);

    m_add = new QPushButton(main);
    m_add->setObjectName(QStringLiteral("addButton"));
    setButtonVariant(m_add, ButtonVariant::Primary);
    m_add->setIcon(themedIcon(QStringLiteral("plus"), Qt::white));
    m_add->setIconSize(QSize(20, 20));
    m_add->setFixedSize(palette::controlHeight + 4, palette::controlHeight + 4);
    m_add->setToolTip(QStringLiteral("添加账户"));
    m_add->setAccessibleName(QStringLiteral("添加账户"));
    // The spinner is a child laid out in the middle of the button; setImportBusy removes the icon
    // when it shows the spinner, so the two do not overlap.
    m_addBusy = new BusyIndicator(18, m_add);
    m_addBusy->setColour(Qt::white);
    m_addBusy->hide();
    auto* addLayout = new QHBoxLayout(m_add);
    addLayout->setContentsMargins(0, 0, 0, 0);
    addLayout->addWidget(m_addBusy, 0, Qt::AlignCenter);
    connect(m_add, &QPushButton::clicked, this, [this] { startDetached(runAddAccount(), "add account"); });
    row->addWidget(m_add);
    column->addLayout(row);

    // What happened in the background that the user must know of (a sync that took accounts away). It stays
    // until clicked away: it names where the kept copy is.
    m_notice = new NoticeBanner(NoticeBanner::Kind::Error, QString(), main);
    m_notice->setObjectName(QStringLiteral("homeNotice"));
    m_notice->setToolTip(QStringLiteral("点击关闭"));
    // The click that closes the banner is caught in eventFilter.
    m_notice->installEventFilter(this);
    m_notice->hide();
    column->addWidget(m_notice);

    m_listArea = new QStackedWidget(main);
    m_listArea->setObjectName(QStringLiteral("listArea"));
    m_loadingPage = new QWidget(m_listArea);
    auto* loadingLayout = new QVBoxLayout(m_loadingPage);
    loadingLayout->addWidget(new BusyIndicator(36, m_loadingPage), 0, Qt::AlignCenter);
    m_emptyPage = buildMessagePage(QStringLiteral("shield"), QStringLiteral("你的保险库还是空的"),
                                   QStringLiteral("emptyState"));
    {
        // An empty vault shows its way forward: the same chooser as the "+" button.
        auto* addFirst = new QPushButton(QStringLiteral("添加账户"), m_emptyPage);
        addFirst->setObjectName(QStringLiteral("emptyAddButton"));
        setButtonVariant(addFirst, ButtonVariant::Primary);
        addFirst->setIcon(themedIcon(QStringLiteral("plus"), Qt::white));
        addFirst->setIconSize(QSize(18, 18));
        addFirst->setMinimumWidth(160);
        addFirst->setCursor(Qt::PointingHandCursor);
        connect(addFirst, &QPushButton::clicked, this,
                [this] { startDetached(runAddAccount(), "add account"); });
        // The cast holds because buildMessagePage gives its pages a QVBoxLayout; changing the
        // layout there would break this.
        auto* emptyLayout = static_cast<QVBoxLayout*>(m_emptyPage->layout());
        // Both inserts go in front of the closing stretch, so the button stays with the text. The
        // page starts with five layout items, so the gap goes in at index 4; then there are six,
        // and the button goes in at 5.
        emptyLayout->insertSpacing(emptyLayout->count() - 1, 16);
        emptyLayout->insertWidget(emptyLayout->count() - 1, addFirst, 0, Qt::AlignHCenter);
    }
    m_noMatchPage = buildMessagePage(QStringLiteral("search"), QStringLiteral("没有匹配项"),
                                     QStringLiteral("noMatchState"));
    // The list takes the clock as well as the model, and its redraw starts only with the first
    // showEvent.
    m_list = new AccountListView(m_model, m_services.clock, m_listArea);
    m_list->setRedrawInterval(m_services.redrawIntervalMs);
    connect(m_list, &AccountListView::copyRequested, this, [this](const QString& id) { copyCode(id); });
    // The handler passes the id on by value into the coroutine, which goes on after this signal
    // has returned.
    connect(m_list, &AccountListView::moreActionsRequested, this,
            [this](const QString& id) { startDetached(runMoreActions(id), "account actions"); });
    for (QWidget* page : {m_loadingPage, m_emptyPage, m_noMatchPage, static_cast<QWidget*>(m_list)})
        m_listArea->addWidget(page);
    column->addWidget(m_listArea, 1);
    return main;
}

// Builds a page with an icon above one line of text. The page is a child of m_listArea, which must
// exist by then. The stretches of 2 above and 3 below place the content a little higher than the
// middle.
QWidget* HomeScreen::buildMessagePage(const QString& icon, const QString& text, const QString& objectName)
{
    auto* page = new QWidget(m_listArea);
    page->setObjectName(objectName);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(2);
    auto* image = new QLabel(page);
    image->setPixmap(themedPixmap(icon, 44, palette::textTertiary()));
    image->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel(text, page);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 15px; color: %1;").arg(palette::textSecondary().name()));
    layout->addWidget(image);
    layout->addSpacing(8);
    layout->addWidget(label);
    layout->addStretch(3);
    return page;
}

// Names the visible page; whatever is not one of the three special pages counts as the list.
QString HomeScreen::listState() const
{
    QWidget* current = m_listArea->currentWidget();
    if (current == m_loadingPage) return QStringLiteral("loading");
    if (current == m_emptyPage) return QStringLiteral("empty");
    if (current == m_noMatchPage) return QStringLiteral("noMatch");
    return QStringLiteral("list");
}

// Chooses the page in order of precedence. Loading wins over everything, so an unread vault does
// not look empty. An empty vault wins over an empty search result: with no accounts at all the
// page is the empty one, whatever the search says, and with five accounts and no matching row it
// is the no-match page.
void HomeScreen::updateListState()
{
    QWidget* page = m_list;
    if (m_loading)
        page = m_loadingPage;
    else if (m_model->allAccounts().isEmpty())
        page = m_emptyPage;
    else if (m_model->rowCount() == 0)
        page = m_noMatchPage;
    // Must be read before the page changes, since hiding the list takes the focus away from it.
    // The focus then goes to the search field, so keyboard input keeps a target.
    const bool listHadFocus = m_list->hasFocus();
    m_listArea->setCurrentWidget(page);
    if (page != m_list && listHadFocus) m_search->setFocus(Qt::OtherFocusReason);
}

void HomeScreen::showNotice(const QString& message)
{
    m_notice->setMessage(message);
    m_notice->show();
}

bool HomeScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_notice && event->type() == QEvent::MouseButtonRelease) m_notice->hide();
    // The event is passed on and not consumed, so the banner still handles the release itself.
    return QWidget::eventFilter(watched, event);
}

// Only the first show does the work below; showing the screen again neither connects twice nor
// loads again.
void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_started) return;
    m_started = true;
    // Connected before the first load starts, so a change reported while that load is running
    // leads to another read.
    connect(&m_services.repository, &VaultRepository::changed, this,
            [this] { startDetached(reloadAccounts(), "reload accounts"); });
    startDetached(reloadAndSync(), "first load");
    m_list->startRedraw();
}

// Reads all accounts and puts them in the model. Exceptions end here, so callers cannot tell a
// failed read from a good one. After a failure m_loading keeps its value, so a failed first read
// leaves the loading page up until a later one succeeds.
QCoro::Task<> HomeScreen::reloadAccounts()
{
    const QPointer self(this);
    try {
        QList<Account> accounts = co_await m_services.repository.loadAccounts();
        // The screen may have been destroyed during the wait, and with it the model.
        if (!self) co_return;
        m_model->setAccounts(std::move(accounts));
        m_loading = false;
        updateListState();
    } catch (...) {
        // Keep what is on screen; the next change notification reads again.
        if (self)
            qCWarning(lcHome) << "Loading the accounts failed:" << displayTextOf(std::current_exception());
    }
}

// The sync is requested after the read has ended, and also when it failed, because reloadAccounts
// does not pass failures on.
QCoro::Task<> HomeScreen::reloadAndSync()
{
    const QPointer self(this);
    co_await reloadAccounts();
    if (!self) co_return;
    if (m_services.requestSync) m_services.requestSync();
}

// Searches all accounts and not just the rows that match the search, so an account hidden by the
// filter is still found. The result is a copy, which stays valid when a reload replaces the
// model's list.
std::optional<Account> HomeScreen::accountById(const QString& id) const
{
    for (const Account& account : m_model->allAccounts())
        if (account.id == id) return account;
    return std::nullopt;
}

// Returns false, leaving clipboard and copied mark untouched, if the id is unknown or no code can
// be made for the account.
bool HomeScreen::copyCode(const QString& accountId)
{
    const std::optional<Account> account = accountById(accountId);
    if (!account) return false;
    const std::optional<QString> code = codeForAccount(m_services.clock, *account);
    if (!code) return false;
    // Marked secret and cleared once the code expires, unless the user has copied something else since.
    if (!m_clipboard) m_clipboard = new SecretClipboard({m_services.clock}, this);
    m_clipboard->copy(*code, codeExpiryMicros(m_services.clock(), account->period));
    m_model->markCopied(accountId);
    return true;
}

// Asks twice before deleting. The dialogs answer with the position of the pressed button, and the
// order differs: delete is 0 in the first dialog and 1 in the second, so a change to either list
// must go with its check. The id is a copy, because the caller's string may be gone after the
// first wait.
QCoro::Task<> HomeScreen::runMoreActions(QString accountId)
{
    const std::optional<Account> account = accountById(accountId);
    if (!account) co_return;
    const QPointer self(this);
    QList<DialogButton> sheetButtons;
    sheetButtons.append(DialogButton{QStringLiteral("删除账户"), DialogButton::Role::Destructive});
    sheetButtons.append(DialogButton{QStringLiteral("取消"), DialogButton::Role::Cancel});
    const int action =
        co_await showAlertDialog(this, account->issuer, account->name, std::move(sheetButtons));
    if (!self || action != 0) co_return;
    QList<DialogButton> confirmButtons;
    confirmButtons.append(DialogButton{QStringLiteral("取消"), DialogButton::Role::Cancel});
    confirmButtons.append(DialogButton{QStringLiteral("删除"), DialogButton::Role::Destructive});
    const QString question = u"移除 " + account->issuer + u" / " + account->name + u" 吗？";
    const int confirm =
        co_await showAlertDialog(this, QStringLiteral("删除账户"), question, std::move(confirmButtons));
    if (!self || confirm != 1) co_return;
    // C++ does not allow co_await inside a catch block, so the handler only stores the text and
    // the dialog is shown after it.
    std::optional<QString> failure;
    try {
        co_await m_services.repository.deleteAccount(accountId);
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (failure) {
        // The list stays as it was; the user is told why (a full disk, a store made read-only).
        qCWarning(lcHome) << "Deleting the account failed:" << *failure;
        co_await showMessageDialog(this, QStringLiteral("删除失败"), *failure);
        co_return;
    }
    // The model is refreshed before the sync request, so the deleted row leaves the screen without
    // waiting for the sync.
    co_await reloadAccounts();
    if (!self) co_return;
    if (m_services.requestSync) m_services.requestSync();
}

// Does nothing while an import is running. This covers both add buttons, as setImportBusy disables
// only the one beside the search field.
QCoro::Task<> HomeScreen::runAddAccount()
{
    if (m_importBusy) co_return;
    const QPointer self(this);
    const std::optional<DesktopAddCodeChoice> choice = co_await AddCodeChooser::choose(this);
    if (!self || !choice) co_return;
    switch (*choice) {
    case DesktopAddCodeChoice::manualEntry:
        co_await openManualEntry();
        break;
    case DesktopAddCodeChoice::file:
        co_await runFileImport();
        break;
    case DesktopAddCodeChoice::qrImage:
        co_await runQrImageImport();
        break;
    }
}

// Opens the manual entry form on the navigation stack and waits for it to close. The form answers
// with a value that reads as true when something was stored; any other answer, including an empty
// one, skips the reload.
QCoro::Task<> HomeScreen::openManualEntry()
{
    NavigationStack* stack = NavigationStack::of(this);
    if (!stack) {
        qCWarning(lcHome) << "The home screen is not on a navigation stack";
        co_return;
    }
    const QPointer self(this);
    const QVariant stored = co_await stack->pushAndWait(new ManualEntryScreen(m_services.repository));
    if (!self) co_return;
    if (stored.toBool()) co_await reloadAndSync();
}

// The accounts are read again however the settings page was left, because its callback returns no
// word on what was changed there.
QCoro::Task<> HomeScreen::runSettings()
{
    if (!m_services.openSettings) co_return;
    const QPointer self(this);
    co_await m_services.openSettings();
    if (!self) co_return;
    co_await reloadAndSync();
}

// Keeps the flag, the button and the spinner in step. The flag stops new add flows, and the
// disabled button shows why.
void HomeScreen::setImportBusy(bool busy)
{
    m_importBusy = busy;
    m_add->setEnabled(!busy);
    m_add->setIcon(busy ? QIcon() : themedIcon(QStringLiteral("plus"), Qt::white));
    m_addBusy->setVisible(busy);
}

// Gives an import flow what it needs from this screen: the services, the batches kept between
// imports, a way to reload and a way to show progress. The callbacks and the batch pointer refer
// to this object, so they can be used only while the screen exists.
ImportFlowContext HomeScreen::importFlowContext()
{
    return importFlowContextOf(
        this, m_services, &m_migrationBatches, [this] { return reloadAndSync(); },
        [this](bool busy) { setImportBusy(busy); });
}

// This and the QR image import differ only in the kind they pass; reading, progress and reload go
// through the shared flow and its context.
QCoro::Task<> HomeScreen::runFileImport()
{
    co_await runImportFlow(ImportFlowKind::file, importFlowContext());
}

QCoro::Task<> HomeScreen::runQrImageImport()
{
    co_await runImportFlow(ImportFlowKind::qrImage, importFlowContext());
}

} // namespace quillo
