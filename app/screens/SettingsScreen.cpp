/*
 * Builds the settings page and runs what its rows start: sign-in, password change, import and
 * export, cloud sync, vault encryption, automatic locking, the update check and sign-out. The
 * constructor creates the widgets once; after that `updateView` and `updateVaultRows` copy the
 * state members and the vault's answers into them, so an action changes state first and then asks
 * for a redraw. Actions are coroutines started detached from a signal. Several of them set a busy
 * flag, redraw, wait for a service or dialog, and clear the flag at the end. The screen can be
 * destroyed during a wait, so a `QPointer` to it is tested before its members are used again.
 */
#include "app/screens/SettingsScreen.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/common/Errors.h"
#include "app/platform/FileDialogs.h"
#include "app/screens/ActionChooser.h"
#include "app/screens/ImportFlows.h"
#include "app/screens/QrPagesScreen.h"
#include "app/screens/SettingsRow.h"
#include "app/screens/ToggleSwitch.h"
#include "app/screens/UpdateOfferDialog.h"
#include "app/screens/VaultPasswordDialog.h"
#include "app/screens/VaultProtection.h"
#include "app/service/UpdateTexts.h"
#include "app/shell/Card.h"
#include "app/shell/Icons.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/NavigationStack.h"
#include "app/shell/NoticeBanner.h"
#include "app/shell/Palette.h"
#include "app/shell/Theme.h"
#include "app/vault/VaultRepository.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcSettings, "quillo.screens.settings")

QCoro::Task<> nothingAfterSignIn(QString) { co_return; }

// Zero and negative values both mean that automatic locking is off; 15 gives the text for 15
// minutes without activity.
QString autoLockText(int minutes)
{
    return minutes <= 0 ? QStringLiteral("从不自动锁定") : QStringLiteral("%1 分钟无操作后锁定").arg(minutes);
}

// Adapts `protect` to the password dialog's submit callback. The returned string is the error text
// to show, so an empty one means success; other failures leave as exceptions. The password is
// taken by value so that the coroutine frame owns it while it waits.
QCoro::Task<QString> protectWith(VaultProtection* vault, QString password)
{
    co_await vault->protect(std::move(password));
    co_return QString();
}

// Same contract as `protectWith`, with a second result: what the vault wants to tell the user
// after the change goes into `note`. The string is shared, so it exists for as long as either this
// coroutine or the caller that reads it later needs it.
QCoro::Task<QString> changePasswordWith(VaultProtection* vault, std::shared_ptr<QString> note,
                                        QString password)
{
    *note = co_await vault->changePassword(std::move(password));
    co_return QString();
}

// Only a wrong password becomes a returned text, the one failure the user can correct by typing
// again. Any other exception passes through to whoever awaits the submit callback.
QCoro::Task<QString> unprotectWith(VaultProtection* vault, QString password)
{
    try {
        co_await vault->unprotect(std::move(password));
    } catch (const WrongPasswordError&) {
        co_return QStringLiteral("密码不正确");
    }
    co_return QString();
}

} // namespace

// Creates every row in its final place but leaves the state-dependent texts, trailing elements and
// enabled states to the `updateView` call at the end. `m_signedInEmail` is read from `m_services`,
// because the parameter has been moved from by then; `m_services` therefore has to be declared
// before it in the class.
SettingsScreen::SettingsScreen(Services services, QWidget* parent)
    : PageFrame(QStringLiteral("设置"), parent), m_services(std::move(services)),
      m_signedInEmail(m_services.email)
{
    setObjectName(QStringLiteral("settingsScreen"));
    auto* scroll = new QScrollArea(body());
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    // The content follows the viewport's width, so with the horizontal scroll bar off the page
    // only ever scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("settingsContent"));
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(8, 4, 8, 24);
    // A readable column on wide windows; the page keeps its margins on narrow ones.
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(760);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    // The weights 1:12:1 give the column about six sevenths of the width until it reaches its
    // maximum of 760, at a layout width near 887. At 1000 the column stays at 760 and the two
    // stretches share the other 240, about 120 on each side.
    outer->addStretch(1);
    outer->addWidget(columnWidget, 12);
    outer->addStretch(1);

    // Account.
    QWidget* account =
        buildSection(QStringLiteral("账号"), QStringLiteral("让登录、恢复和同步状态始终清晰可见。"), content);
    // Title and subtitle start empty because both depend on whether someone is signed in;
    // `updateView` fills them in.
    m_accountRow = new SettingsRow(QStringLiteral("mail"), QString(), QString(), account);
    m_accountRow->setObjectName(QStringLiteral("accountRow"));
    // Fires only while signed out, since `updateView` makes the row actionable only then. Nothing
    // has to follow the sign-in here, hence the empty follow-up.
    connect(m_accountRow, &SettingsRow::activated, this,
            [this] { startDetached(runSignInStep(nothingAfterSignIn), "sign in"); });
    // Stays actionable while signed out as well: `openChangePassword` then goes through sign-in
    // first.
    m_passwordRow = new SettingsRow(QStringLiteral("lock"), QStringLiteral("修改密码"), QString(), account);
    m_passwordRow->setObjectName(QStringLiteral("passwordRow"));
    m_passwordRow->setTrailing(SettingsRow::Trailing::Chevron);
    m_passwordRow->setActionable(true);
    connect(m_passwordRow, &SettingsRow::activated, this,
            [this] { startDetached(openChangePassword(), "open password change"); });
    account->layout()->addWidget(m_accountRow);
    account->layout()->addWidget(m_passwordRow);
    column->addWidget(account);

    // Data migration.
    QWidget* migration =
        buildSection(QStringLiteral("数据迁移"),
                     QStringLiteral("从其他验证器导入，或按目标应用格式导出你的保险库。"), content);
    // This row and the export row get their chevron or busy indicator, and whether they can be
    // pressed, from `updateView`, as both depend on `m_importBusy`.
    m_importRow = new SettingsRow(QStringLiteral("file-down"), QStringLiteral("导入账户"),
                                  QStringLiteral("从备份文件或二维码导入验证码"), migration);
    m_importRow->setObjectName(QStringLiteral("importRow"));
    connect(m_importRow, &SettingsRow::activated, this,
            [this] { startDetached(runImportChooser(), "import"); });
    m_exportRow = new SettingsRow(QStringLiteral("file-up"), QStringLiteral("导出账户"),
                                  QStringLiteral("导出到备份文件或其他验证器"), migration);
    m_exportRow->setObjectName(QStringLiteral("exportRow"));
    connect(m_exportRow, &SettingsRow::activated, this,
            [this] { startDetached(runExportChooser(), "export"); });
    migration->layout()->addWidget(m_importRow);
    migration->layout()->addWidget(m_exportRow);
    column->addWidget(migration);

    // Preferences.
    QWidget* preferences = buildSection(
        QStringLiteral("偏好设置"), QStringLiteral("让产品在不同设备上都保持冷静、统一、可预期。"), content);
    m_syncRow = new SettingsRow(QStringLiteral("cloud"), QStringLiteral("云同步"), QString(), preferences);
    m_syncRow->setObjectName(QStringLiteral("syncRow"));
    m_syncRow->setTrailing(SettingsRow::Trailing::Switch);
    m_syncRow->toggle()->setObjectName(QStringLiteral("syncSwitch"));
    // The click only requests a state. `changeSyncSetting` redraws the switch from `m_syncEnabled`
    // at once, so it shows the new position only after the setting has been stored and read back.
    connect(m_syncRow->toggle(), &ToggleSwitch::clicked, this,
            [this](bool on) { startDetached(changeSyncSetting(on), "change sync setting"); });
    // Holds the optional sync card. It is a separate widget so that `updateView` can hide the
    // whole area while sync is off, whether or not a card was made.
    m_syncCardArea = new QWidget(preferences);
    m_syncCardArea->setObjectName(QStringLiteral("syncCardArea"));
    auto* cardAreaLayout = new QVBoxLayout(m_syncCardArea);
    cardAreaLayout->setContentsMargins(0, 0, 0, 0);
    if (m_services.makeSyncCard) {
        // The card keeps this callback and may call it at any later time, so it captures a guarded
        // pointer instead of `this`. The pointer is tested when the callback starts and again
        // after sign-in, before sync is switched on.
        const QPointer self(this);
        auto signInForSync = [self] {
            if (!self) return;
            std::function<QCoro::Task<>(QString)> thenEnable = [self](QString) -> QCoro::Task<> {
                if (self) co_await self->enableCloudSync();
            };
            startDetached(self->runSignInStep(std::move(thenEnable)), "sign in for sync");
        };
        // The factory may return null; the area then stays empty.
        if (QWidget* card = m_services.makeSyncCard(m_syncCardArea, signInForSync))
            cardAreaLayout->addWidget(card);
    }
    preferences->layout()->addWidget(m_syncRow);
    preferences->layout()->addWidget(m_syncCardArea);
    // Without a vault service none of these rows exist. `updateVaultRows` recognises that case by
    // `m_vaultRow` being null, and the other vault rows are created together with it.
    if (m_services.vault) {
        m_vaultRow =
            new SettingsRow(QStringLiteral("shield"), QStringLiteral("保险库加密"), QString(), preferences);
        m_vaultRow->setObjectName(QStringLiteral("vaultRow"));
        m_vaultRow->setTrailing(SettingsRow::Trailing::Switch);
        m_vaultRow->toggle()->setObjectName(QStringLiteral("vaultSwitch"));
        connect(m_vaultRow->toggle(), &ToggleSwitch::clicked, this,
                [this](bool on) { startDetached(changeVaultProtection(on), "change vault protection"); });
        m_vaultPasswordRow = new SettingsRow(QStringLiteral("key-round"), QStringLiteral("修改保险库密码"),
                                             QStringLiteral("换一个新密码，并生成新的加密密钥"), preferences);
        m_vaultPasswordRow->setObjectName(QStringLiteral("vaultPasswordRow"));
        m_vaultPasswordRow->setTrailing(SettingsRow::Trailing::Chevron);
        m_vaultPasswordRow->setActionable(true);
        connect(m_vaultPasswordRow, &SettingsRow::activated, this,
                [this] { startDetached(changeVaultPassword(), "change vault password"); });
        m_rememberRow = new SettingsRow(QStringLiteral("lock-keyhole"), QStringLiteral("在此设备上记住密码"),
                                        QStringLiteral("记住密码后，启动时不再询问密码"), preferences);
        m_rememberRow->setObjectName(QStringLiteral("rememberRow"));
        m_rememberRow->setTrailing(SettingsRow::Trailing::Switch);
        m_rememberRow->toggle()->setObjectName(QStringLiteral("rememberSwitch"));
        connect(m_rememberRow->toggle(), &ToggleSwitch::clicked, this,
                [this](bool on) { startDetached(changeRemembered(on), "remember vault password"); });
        m_autoLockRow =
            new SettingsRow(QStringLiteral("clock"), QStringLiteral("自动锁定"), QString(), preferences);
        m_autoLockRow->setObjectName(QStringLiteral("autoLockRow"));
        m_autoLockRow->setTrailing(SettingsRow::Trailing::Chevron);
        m_autoLockRow->setActionable(true);
        connect(m_autoLockRow, &SettingsRow::activated, this,
                [this] { startDetached(chooseAutoLock(), "choose automatic lock"); });
        m_lockNowRow = new SettingsRow(QStringLiteral("lock"), QStringLiteral("立即锁定"),
                                       QStringLiteral("Ctrl+L"), preferences);
        m_lockNowRow->setObjectName(QStringLiteral("lockNowRow"));
        m_lockNowRow->setTrailing(SettingsRow::Trailing::Chevron);
        m_lockNowRow->setActionable(true);
        // Locking is a plain call with nothing to wait for, so it needs no coroutine and no busy
        // flag.
        connect(m_lockNowRow, &SettingsRow::activated, this, [this] {
            if (m_services.lockNow) m_services.lockNow();
        });
        // The order in this list is the order on the page.
        for (SettingsRow* row : {m_vaultRow, m_vaultPasswordRow, m_rememberRow, m_autoLockRow, m_lockNowRow})
            preferences->layout()->addWidget(row);
        // Keeps the rows in step with the vault when its protection changes without one of this
        // screen's own actions finishing.
        connect(m_services.vault, &VaultProtection::protectionChanged, this,
                &SettingsScreen::updateVaultRows);
    }
    // Made after the rows above, so that Tab reaches it after them.
    m_updateRow =
        new SettingsRow(QStringLiteral("refresh-cw"), QStringLiteral("检查更新"), QString(), preferences);
    m_updateRow->setObjectName(QStringLiteral("updateRow"));
    connect(m_updateRow, &SettingsRow::activated, this,
            [this] { startDetached(checkForUpdateManually(), "check for update"); });
    preferences->layout()->addWidget(m_updateRow);
    column->addWidget(preferences);

    // Created here in any case; `updateView` shows it only while `m_importBusy` is set.
    m_notice = new NoticeBanner(NoticeBanner::Kind::Hint,
                                QStringLiteral("迁移操作正在进行中，请在导入或导出流程结束前停留在此页面。"),
                                content);
    m_notice->setObjectName(QStringLiteral("migrationNotice"));
    m_notice->setIcon(QStringLiteral("refresh-cw"));
    column->addWidget(m_notice);

    m_signOut = new QPushButton(QStringLiteral("退出登录"), content);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    setButtonVariant(m_signOut, ButtonVariant::Secondary);
    m_signOut->setIcon(themedIcon(QStringLiteral("log-out"), palette::systemRed()));
    m_signOut->setIconSize(QSize(18, 18));
    m_signOut->setMinimumHeight(palette::controlHeight + 4);
    // Lets Enter press the button when it has the focus. Outside a dialog a push button has this
    // off by default and reacts to Space only.
    m_signOut->setAutoDefault(true);
    // The selector matches by object name, so it has to stay equal to the name set above.
    m_signOut->setStyleSheet(QStringLiteral("QPushButton#signOutButton { color: %1; font-weight: 600; }")
                                 .arg(palette::systemRed().name()));
    connect(m_signOut, &QPushButton::clicked, this,
            [this] { startDetached(signOutFromSettings(), "sign out"); });
    column->addWidget(m_signOut);

    m_footer = new QLabel(QStringLiteral("Quillo ") + m_services.version, content);
    m_footer->setObjectName(QStringLiteral("settingsFooter"));
    // Keeps the version string from being interpreted as rich text.
    m_footer->setTextFormat(Qt::PlainText);
    m_footer->setAlignment(Qt::AlignCenter);
    m_footer->setStyleSheet(
        QStringLiteral("font-size: 13px; color: %1;").arg(palette::textTertiary().name()));
    column->addWidget(m_footer);
    column->addStretch(1);

    // Handed over only once the layout is filled, so that the scroll area takes on the complete
    // content.
    scroll->setWidget(content);
    bodyLayout()->setContentsMargins(24, 8, 24, 0);
    bodyLayout()->addWidget(scroll);
    // Has to come after all widgets exist: `updateView` writes to the rows, the notice and the
    // sign-out button without null checks, apart from the vault rows.
    updateView();
}

// Actions may still be waiting when the screen goes away. They are not cancelled here; their
// `QPointer` becomes null and they end on resuming.
SettingsScreen::~SettingsScreen() = default;

// Makes a card with a heading and a wrapping caption and returns it. Callers append their rows
// through the card's `layout()`, below the extra gap added at the end.
QWidget* SettingsScreen::buildSection(const QString& heading, const QString& text, QWidget* parent)
{
    auto* card = new Card(parent);
    card->setObjectName(QStringLiteral("settingsSection"));
    QVBoxLayout* layout = card->contentLayout();
    layout->setContentsMargins(20, 18, 20, 12);
    layout->setSpacing(2);
    auto* title = new QLabel(heading, card);
    setTextRole(title, TextRole::Heading);
    auto* caption = new QLabel(text, card);
    setTextRole(caption, TextRole::Caption);
    caption->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(caption);
    layout->addSpacing(8);
    return card;
}

// Loading waits for the first show, so a screen that is built but not shown does no repository
// work. Show events can arrive repeatedly, for example when a minimised window is restored;
// `m_started` limits this load to the first.
void SettingsScreen::showEvent(QShowEvent* event)
{
    PageFrame::showEvent(event);
    if (m_started) return;
    m_started = true;
    startDetached(reloadQuietly(), "load sync setting");
}

// For reloads that nobody asked for: a failure is logged instead of shown in a dialog.
// `reloadSyncSetting` writes its members only after its last wait, so a failure leaves the values
// of the previous load in place.
QCoro::Task<> SettingsScreen::reloadQuietly()
{
    const QPointer self(this);
    try {
        co_await reloadSyncSetting();
    } catch (...) {
        // The switch stays disabled until a later reload succeeds.
        if (self)
            qCWarning(lcSettings) << "Loading the cloud sync setting failed:"
                                  << displayTextOf(std::current_exception());
    }
}

// Takes over a change of account made outside this screen. `runSignInStep` stores the address
// before it announces it, so being told the same address again ends here without a second reload.
// An empty optional means signed out.
void SettingsScreen::setEmail(const std::optional<QString>& email)
{
    if (email == m_signedInEmail) return;
    m_signedInEmail = email;
    updateView();
    startDetached(reloadQuietly(), "load sync setting");
}

// Copies the state members into the widgets and changes no state itself, so it can be called at
// any time after construction and as often as needed. Code that changes one of these members has
// to call it afterwards.
void SettingsScreen::updateView()
{
    const bool signedIn = m_signedInEmail.has_value();
    // Signed in, the row is information only: a check mark and no action, so a second sign-in
    // cannot be started from it.
    if (signedIn) {
        m_accountRow->setTitle(*m_signedInEmail);
        m_accountRow->setSubtitle(QStringLiteral("可使用云同步"));
        m_accountRow->setTrailing(SettingsRow::Trailing::Check);
        m_accountRow->setActionable(false);
    } else {
        m_accountRow->setTitle(QStringLiteral("未登录"));
        m_accountRow->setSubtitle(QStringLiteral("需要时再登录以启用账号同步"));
        m_accountRow->setTrailing(SettingsRow::Trailing::Chevron);
        m_accountRow->setActionable(true);
    }
    m_passwordRow->setSubtitle(signedIn ? QStringLiteral("更新你的账号密码")
                                        : QStringLiteral("需要先登录账号"));

    // One flag drives both rows, so export is blocked during an import too.
    for (SettingsRow* row : {m_importRow, m_exportRow}) {
        row->setTrailing(m_importBusy ? SettingsRow::Trailing::Busy : SettingsRow::Trailing::Chevron);
        row->setActionable(!m_importBusy);
    }

    {
        // Setting the switch from code must not look like a user's action, so its signals are
        // blocked for this scope. The assignment also undoes a click that led nowhere: if the user
        // turns sync on but leaves the sign-in, `m_syncEnabled` is still false and the switch
        // shows off.
        const QSignalBlocker quiet(m_syncRow->toggle());
        m_syncRow->toggle()->setChecked(m_syncEnabled);
    }
    // Until a load has succeeded, `m_syncEnabled` is only a starting value, so the switch cannot
    // be used before then, nor while a change is in progress.
    m_syncRow->toggle()->setEnabled(m_syncSettingLoaded && !m_syncSettingBusy);
    m_syncRow->setSubtitle(m_syncEnabled ? QStringLiteral("改动会同步到你已登录的账号")
                                         : QStringLiteral("保险库仅保存在当前设备"));
    m_syncCardArea->setVisible(m_syncEnabled);

    m_updateRow->setSubtitle(m_checkingUpdate ? QStringLiteral("正在检查更新…")
                                              : QStringLiteral("查看是否有可用的新版本"));
    m_updateRow->setTrailing(m_checkingUpdate ? SettingsRow::Trailing::Busy : SettingsRow::Trailing::Chevron);
    m_updateRow->setActionable(!m_checkingUpdate);

    m_notice->setVisible(m_importBusy);
    m_signOut->setVisible(signedIn);
    m_signOut->setEnabled(!m_signingOut);
    updateVaultRows();
}

// Asks the vault for its state on each call instead of keeping a copy, so the rows show what it
// reports after an action, whether that succeeded, failed or was cancelled.
void SettingsScreen::updateVaultRows()
{
    if (!m_vaultRow) return;
    bool on = false;
    bool remembered = false;
    try {
        on = m_services.vault->isProtected();
        // Remembering a password has a meaning only for a protected vault, so the second question
        // is skipped when protection is off.
        remembered = on && m_services.vault->isRemembered();
    } catch (...) {
        // A file that cannot be read now shows as it was; the next change reports the failure.
    }
    {
        // As with the sync switch, signals are blocked so that showing the state does not start
        // `changeVaultProtection`.
        const QSignalBlocker quiet(m_vaultRow->toggle());
        m_vaultRow->toggle()->setChecked(on);
    }
    {
        const QSignalBlocker quiet(m_rememberRow->toggle());
        m_rememberRow->toggle()->setChecked(remembered);
    }
    m_vaultRow->toggle()->setEnabled(!m_vaultBusy);
    m_rememberRow->toggle()->setEnabled(!m_vaultBusy);
    // Busy takes precedence over the stored state: while an action runs the subtitle says so,
    // whether protection is on or off.
    m_vaultRow->setSubtitle(m_vaultBusy ? QStringLiteral("正在处理…")
                            : on        ? QStringLiteral("本机数据已用保险库密码加密")
                                 : QStringLiteral("开启后，需要保险库密码才能打开本机数据"));
    m_vaultPasswordRow->setActionable(!m_vaultBusy);
    // Without a getter the value is 0, which `autoLockText` shows as never locking.
    const int minutes = m_services.autoLockMinutes ? m_services.autoLockMinutes() : 0;
    m_autoLockRow->setSubtitle(autoLockText(minutes));
    // These rows all need a protected vault, so they appear and disappear with the protection.
    for (SettingsRow* row : {m_vaultPasswordRow, m_rememberRow, m_autoLockRow, m_lockNowRow})
        row->setVisible(on);
}

// Turns protection on with a newly chosen password or off with the current one. `m_vaultBusy` is
// shared with `changeVaultPassword` and `changeRemembered`, so only one of the three runs at a
// time.
QCoro::Task<> SettingsScreen::changeVaultProtection(bool on)
{
    if (m_vaultBusy || !m_services.vault) co_return;
    const QPointer self(this);
    // The submit callbacks capture this pointer rather than the screen, so a password being
    // processed does not depend on the screen's lifetime. The vault itself has to outlive the
    // dialog.
    VaultProtection* vault = m_services.vault;
    m_vaultBusy = true;
    // Disables both vault switches and moves the clicked one back to the vault's actual state
    // until the change has gone through.
    updateVaultRows();
    if (on) {
        VaultPasswordDialog::Submit submit = [vault](QString password) {
            return protectWith(vault, password);
        };
        co_await VaultPasswordDialog::ask(
            this, QStringLiteral("开启保险库加密"),
            QStringLiteral(
                "设置保险库密码，本机数据将用它加密。忘记它就无法打开本机数据；它与账号密码、备份密码无关。"),
            VaultPasswordDialog::Kind::choose, QStringLiteral("开启加密"), false, std::move(submit));
    } else {
        VaultPasswordDialog::Submit submit = [vault](QString password) {
            return unprotectWith(vault, password);
        };
        co_await VaultPasswordDialog::ask(this, QStringLiteral("关闭保险库加密"),
                                          QStringLiteral("输入保险库密码。关闭后，本机数据将不再加密保存。"),
                                          VaultPasswordDialog::Kind::enter, QStringLiteral("关闭加密"), true,
                                          std::move(submit));
    }
    // The dialog's result is not needed: `updateVaultRows` asks the vault, which gives the right
    // picture after a cancel as well.
    if (!self) co_return;
    m_vaultBusy = false;
    updateVaultRows();
}

// The dialog asks only for the new password. The vault's note comes back through a shared string,
// because the dialog itself reports only whether it was completed.
QCoro::Task<> SettingsScreen::changeVaultPassword()
{
    if (m_vaultBusy || !m_services.vault) co_return;
    const QPointer self(this);
    VaultProtection* vault = m_services.vault;
    m_vaultBusy = true;
    updateVaultRows();
    auto note = std::make_shared<QString>();
    VaultPasswordDialog::Submit submit = [vault, note](QString password) {
        return changePasswordWith(vault, note, password);
    };
    const bool done = co_await VaultPasswordDialog::ask(
        this, QStringLiteral("修改保险库密码"),
        QStringLiteral("设置新的保险库密码。旧密码将不能再打开本机数据。"), VaultPasswordDialog::Kind::choose,
        QStringLiteral("修改"), false, std::move(submit));
    if (!self) co_return;
    // The note is shown only after a completed change and only if the vault had something to say.
    // `m_vaultBusy` stays set until that message is closed.
    if (done && !note->isEmpty()) {
        co_await showMessageDialog(this, QStringLiteral("保险库密码已修改"), *note);
        if (!self) co_return;
    }
    m_vaultBusy = false;
    updateVaultRows();
}

// Stores or forgets the password on this device. After a failure the final `updateVaultRows` puts
// the switch back to what the vault reports.
QCoro::Task<> SettingsScreen::changeRemembered(bool remember)
{
    if (m_vaultBusy || !m_services.vault) co_return;
    const QPointer self(this);
    m_vaultBusy = true;
    updateVaultRows();
    // The error text is kept for later because C++ does not allow `co_await` inside a catch
    // handler, so the message can be shown only after it. An empty string means there was no
    // failure.
    QString failure;
    try {
        co_await m_services.vault->setRemembered(remember);
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        co_await showMessageDialog(
            this, remember ? QStringLiteral("无法记住密码") : QStringLiteral("无法取消记住密码"), failure);
        if (!self) co_return;
    }
    m_vaultBusy = false;
    updateVaultRows();
}

// Offers fixed intervals and stores the chosen one. Without a setter there is nothing to store, so
// the row does nothing.
QCoro::Task<> SettingsScreen::chooseAutoLock()
{
    if (!m_services.setAutoLockMinutes) co_return;
    const QPointer self(this);
    const QList<int> choices{0, 1, 5, 15, 60};
    QList<ActionChooserItem> items;
    // Items are added in the order of `choices`, because the chooser answers with a position and
    // not with minutes. They carry no action of their own.
    for (const int minutes : choices)
        items.append({minutes == 0 ? QStringLiteral("从不") : QStringLiteral("%1 分钟").arg(minutes),
                      QStringLiteral("clock"),
                      {}});
    const std::optional<int> chosen = co_await ActionChooser::choose(
        this, QStringLiteral("自动锁定"), QStringLiteral("无操作多久后锁定保险库。"), std::move(items));
    if (!self || !chosen) co_return;
    QString failure;
    try {
        // Maps the position back to minutes: position 3 in 0, 1, 5, 15, 60 is 15. A position
        // outside the list would give 0, the default of `QList::value`.
        co_await m_services.setAutoLockMinutes(choices.value(*chosen));
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) co_await showMessageDialog(this, QStringLiteral("无法保存自动锁定设置"), failure);
    if (!self) co_return;
    // Reads the interval back through `autoLockMinutes`, so after a failed save the subtitle shows
    // the value in force and not the one chosen.
    updateVaultRows();
}

// Reads the sync setting after the repository has queued its untracked entries and the sync status
// has been refreshed. The members change only after the last wait, so an exception on the way
// leaves the display untouched. Failures go to the caller.
QCoro::Task<> SettingsScreen::reloadSyncSetting()
{
    const QPointer self(this);
    co_await m_services.repository.enqueueUntracked();
    if (!self) co_return;
    if (m_services.refreshSyncStatus) co_await m_services.refreshSyncStatus();
    if (!self) co_return;
    const bool enabled = co_await m_services.repository.isSyncEnabled();
    if (!self) co_return;
    m_syncEnabled = enabled;
    m_syncSettingLoaded = true;
    updateView();
}

// The order matters: the setting is stored, then read back so that the switch and the card appear,
// and only then is a sync run started. An exception in one step skips the rest and reaches the
// caller.
QCoro::Task<> SettingsScreen::enableCloudSync()
{
    const QPointer self(this);
    co_await m_services.repository.setSyncEnabled(true);
    if (!self) co_return;
    co_await reloadSyncSetting();
    if (!self) co_return;
    if (m_services.syncNow) co_await m_services.syncNow();
}

// Handles a click on the sync switch. Turning sync on needs a login and may lead through sign-in
// first; turning it off does not. `m_syncSettingBusy` stays set, and the switch disabled, until
// everything including an error message is finished.
QCoro::Task<> SettingsScreen::changeSyncSetting(bool enabled)
{
    if (m_syncSettingBusy) co_return;
    const QPointer self(this);
    m_syncSettingBusy = true;
    updateView();
    bool failed = false;
    try {
        if (enabled) {
            // The stored access token decides whether sign-in is needed, not the address shown on
            // the page. A missing token and an empty one are treated alike.
            const std::optional<QString> token =
                co_await m_services.repository.readString(QString::fromLatin1(StoreKeys::accessToken));
            if (!self) co_return;
            if (token && !token->isEmpty()) {
                co_await enableCloudSync();
            } else {
                // Enabling is passed on as the follow-up, so it happens only if the user completes
                // the sign-in. After a cancel the setting stays as it was.
                std::function<QCoro::Task<>(QString)> thenEnable = [self](QString) -> QCoro::Task<> {
                    if (self) co_await self->enableCloudSync();
                };
                co_await runSignInStep(std::move(thenEnable));
            }
        } else {
            co_await m_services.repository.setSyncEnabled(false);
            if (!self) co_return;
            co_await reloadSyncSetting();
        }
    } catch (...) {
        // Only noted here, since the message dialog has to be awaited and that is not possible
        // inside the handler.
        failed = true;
        if (self)
            qCWarning(lcSettings) << "Changing the cloud sync setting failed:"
                                  << displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (failed) {
        co_await showMessageDialog(this, QStringLiteral("无法更新云同步设置"),
                                   QStringLiteral("请稍后重试，本机数据仍保留。"));
        if (!self) co_return;
    }
    m_syncSettingBusy = false;
    updateView();
}

// Signs in, then runs `followUp` with the new address, then reloads the sync setting. `followUp`
// is taken by value for a reason: the callers pass lambdas that are coroutines, and their captures
// live in the function object, which this frame keeps alive while the follow-up waits.
QCoro::Task<> SettingsScreen::runSignInStep(std::function<QCoro::Task<>(QString email)> followUp)
{
    // Until the account screens are wired, there is no way to sign in from here: nothing changes.
    if (!m_services.signIn) co_return;
    const QPointer self(this);
    // A copy in this frame, so that the callback and its captures still exist if the screen and
    // its `m_services` are destroyed during sign-in.
    const std::function<QCoro::Task<std::optional<QString>>(QWidget*)> signIn = m_services.signIn;
    const std::optional<QString> email = co_await signIn(this);
    // No address means that sign-in was not completed; the follow-up is then skipped and nothing
    // on the page changes.
    if (!self || !email) co_return;
    // Stored before `signedIn` is called, so that a resulting `setEmail` with the same address
    // finds nothing to do.
    m_signedInEmail = *email;
    updateView();
    if (m_services.signedIn) m_services.signedIn(*email);
    if (followUp) co_await followUp(*email);
    if (!self) co_return;
    // Done for every follow-up, also one that has nothing to do with sync, because a new login can
    // change what the repository reports.
    co_await reloadSyncSetting();
}

// Opens the password change directly when signed in; otherwise it becomes the follow-up of a
// sign-in and is dropped if that is cancelled.
QCoro::Task<> SettingsScreen::openChangePassword()
{
    const QPointer self(this);
    if (m_signedInEmail) {
        if (m_services.changePassword) co_await m_services.changePassword(this);
        co_return;
    }
    std::function<QCoro::Task<>(QString)> thenChangePassword = [self](QString) -> QCoro::Task<> {
        if (self && self->m_services.changePassword) co_await self->m_services.changePassword(self);
    };
    co_await runSignInStep(std::move(thenChangePassword));
}

// Asks for confirmation, signs out and returns to the root page. The button stays disabled from
// the question until the end, so a second click cannot open another dialog.
QCoro::Task<> SettingsScreen::signOutFromSettings()
{
    if (m_signingOut) co_return;
    const QPointer self(this);
    m_signingOut = true;
    updateView();
    QList<DialogButton> buttons;
    // The dialog answers with the position of the button: 0 is cancel, 1 is sign out. Changing
    // this order means changing the comparison below.
    buttons.append(DialogButton{QStringLiteral("取消"), DialogButton::Role::Cancel});
    buttons.append(DialogButton{QStringLiteral("退出登录"), DialogButton::Role::Destructive});
    const int answer =
        co_await showAlertDialog(this, QStringLiteral("退出登录"),
                                 QStringLiteral("确认从当前设备退出这个账号吗？"), std::move(buttons));
    if (!self) co_return;
    if (answer == 1) {
        bool failed = false;
        try {
            // Without a sign-out service this step counts as successful, and the page still moves
            // to the signed-out state.
            if (m_services.signOut) co_await m_services.signOut();
        } catch (...) {
            failed = true;
            if (self)
                qCWarning(lcSettings) << "Signing out failed:" << displayTextOf(std::current_exception());
        }
        if (!self) co_return;
        if (failed) {
            co_await showMessageDialog(this, QStringLiteral("退出登录失败"),
                                       QStringLiteral("无法清除登录信息，请重试。"));
            if (!self) co_return;
        } else {
            // All state is settled before the stack is popped, and no member is touched after
            // `popToRoot`, since that call takes the user away from this screen.
            m_signedInEmail.reset();
            m_signingOut = false;
            updateView();
            if (NavigationStack* stack = NavigationStack::of(this)) stack->popToRoot();
            co_return;
        }
    }
    // Reached after a cancel or a failed sign-out; the address is kept, so the page still shows
    // the user as signed in.
    m_signingOut = false;
    updateView();
}

// Reports every outcome in a dialog because the user asked for the check: a newer version, none,
// or a failure. The row shows the busy indicator until the last dialog is closed.
QCoro::Task<> SettingsScreen::checkForUpdateManually()
{
    if (m_checkingUpdate) co_return;
    const QPointer self(this);
    m_checkingUpdate = true;
    updateView();
    std::optional<UpdateInfo> answer;
    QString failure;
    try {
        // A missing service is thrown as an error, so it takes the same path to the failure dialog
        // as a check that went wrong.
        if (!m_services.checkForUpdate) throw StateError(QStringLiteral("无法连接更新服务。"));
        answer = co_await m_services.checkForUpdate(m_services.version);
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (answer) {
        const UpdateDialogText text = manualCheckDialog(*answer, m_services.version);
        if (text.offerDownload) {
            const bool open = co_await showUpdateOfferDialog(this, text.title, text.message);
            if (!self) co_return;
            if (open) {
                QString openFailure;
                try {
                    if (!m_services.openDownloadUrl) throw QuilloError(QStringLiteral("无法打开下载地址。"));
                    // Reading the address relies on `manualCheckDialog` setting `offerDownload`
                    // only when `downloadUrl` has a value.
                    co_await m_services.openDownloadUrl(*answer->downloadUrl);
                } catch (...) {
                    openFailure = displayTextOf(std::current_exception());
                }
                if (!self) co_return;
                if (!openFailure.isEmpty())
                    co_await showMessageDialog(this, QStringLiteral("无法打开下载地址"), openFailure);
            }
        } else {
            co_await showMessageDialog(this, text.title, text.message);
        }
    } else {
        const UpdateDialogText text = manualCheckFailureDialog(failure);
        co_await showMessageDialog(this, text.title, text.message);
    }
    if (!self) co_return;
    m_checkingUpdate = false;
    updateView();
}

// Called by the import flow through the context below. One call switches the notice and both
// migration rows together.
void SettingsScreen::setImportBusy(bool busy)
{
    m_importBusy = busy;
    updateView();
}

// The chosen item's action runs the matching import. Each action holds a guarded pointer, as the
// screen may be gone by the time the user has chosen.
QCoro::Task<> SettingsScreen::runImportChooser()
{
    if (m_importBusy) co_return;
    const QPointer self(this);
    QList<ActionChooserItem> items;
    items.append({QStringLiteral("从文件导入"), QStringLiteral("files"), [self]() -> QCoro::Task<> {
                      if (self) co_await self->runFileImport();
                  }});
    items.append({QStringLiteral("扫描二维码"), QStringLiteral("scan-line"), [self]() -> QCoro::Task<> {
                      if (self) co_await self->runScanImport();
                  }});
    co_await ActionChooser::run(
        this, QStringLiteral("导入账户"),
        QStringLiteral("导入 Aegis 或备份文件，或者扫描 Google 迁移和标准 TOTP 二维码。"), std::move(items));
}

// Bundles what an import flow needs from this screen. The batches are passed by address, so they
// live in the screen and carry over from one flow to the next. Both callbacks capture plain `this`
// and may be called only while the screen exists.
ImportFlowContext SettingsScreen::importFlowContext()
{
    return importFlowContextOf(
        this, m_services, &m_migrationBatches, [this] { return reloadSyncSetting(); },
        [this](bool busy) { setImportBusy(busy); });
}

// Tests the flag again, because time passes between opening the chooser and choosing an item.
QCoro::Task<> SettingsScreen::runFileImport()
{
    if (m_importBusy) co_return;
    co_await runImportFlow(ImportFlowKind::file, importFlowContext());
}

QCoro::Task<> SettingsScreen::runImageImport()
{
    if (m_importBusy) co_return;
    co_await runImportFlow(ImportFlowKind::qrImage, importFlowContext());
}

// Uses the camera screen if there is one. Only a scan that added something triggers a reload; the
// image flow gets its reload callback through the context.
QCoro::Task<> SettingsScreen::runScanImport()
{
    if (!m_services.scanCodes) {
        // No camera screen wired: codes come from an image file instead, as on the home screen.
        co_await runImageImport();
        co_return;
    }
    const QPointer self(this);
    const bool added = co_await m_services.scanCodes(this);
    if (self && added) co_await reloadSyncSetting();
}

QCoro::Task<> SettingsScreen::runExportChooser()
{
    if (m_importBusy) co_return;
    const QPointer self(this);
    // Makes the action for one file format, so the three file exports below differ only in the
    // value they pass.
    const auto fileExport = [self](AccountFileExportFormat format) {
        return [self, format]() -> QCoro::Task<> {
            if (self) co_await self->runFileExport(format);
        };
    };
    QList<ActionChooserItem> items;
    items.append(
        {QStringLiteral("Google 验证器迁移二维码"), QStringLiteral("qr-code"), [self]() -> QCoro::Task<> {
             if (self) co_await self->runMigrationQrExport();
         }});
    items.append(
        {QStringLiteral("微软 / 标准二维码"), QStringLiteral("scan-line"), [self]() -> QCoro::Task<> {
             if (self) co_await self->runStandardQrExport();
         }});
    items.append({QStringLiteral("Aegis JSON 备份"), QStringLiteral("archive"),
                  fileExport(AccountFileExportFormat::aegisJson)});
    items.append({QStringLiteral("Quillo JSON 备份"), QStringLiteral("archive-filled"),
                  fileExport(AccountFileExportFormat::tessaroJson)});
    items.append({QStringLiteral("otpauth 文本文件"), QStringLiteral("file-text"),
                  fileExport(AccountFileExportFormat::otpauthText)});
    co_await ActionChooser::run(this, QStringLiteral("导出账户"),
                                QStringLiteral("选择你要导出的目标应用或备份格式。"), std::move(items));
}

// Loads the accounts, builds the file in memory and then asks where to save it. There are three
// outcomes: a failure message, a success message, or silence when the save dialog returns nothing
// because no file was saved.
QCoro::Task<> SettingsScreen::runFileExport(AccountFileExportFormat format)
{
    const QPointer self(this);
    std::optional<QString> saved;
    QString fileName;
    QString skipped;
    QString failure;
    try {
        const QList<Account> accounts = co_await m_services.repository.loadAccounts();
        if (!self) co_return;
        const ExportFile file = buildExportFile(format, accounts, m_services.clock);
        fileName = file.fileName;
        // Kept outside the block so that the success message can also say which accounts the
        // format left out.
        skipped = skippedExportText(file.skipped);
        if (!m_services.fileDialogs) throw StateError(QStringLiteral("无法打开保存对话框。"));
        saved = co_await m_services.fileDialogs->saveFile(file.fileName, file.content);
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        co_await showMessageDialog(this, QStringLiteral("导出失败"), failure);
    } else if (saved) {
        // The name suggested here, also when the user changed it in the dialog.
        const QString done = u"已成功保存 " + fileName + u"。" + skipped;
        co_await showMessageDialog(this, QStringLiteral("导出完成"), done);
    }
}

// Common part of both QR exports. `pagesOf` turns the accounts into pages and `target` selects
// which accounts count as skipped; the two have to belong together, or the note would not match
// the codes on show.
QCoro::Task<> SettingsScreen::runQrExport(QString title, QString description, ExportTarget target,
                                          std::function<QList<QrPageItem>(const QList<Account>&)> pagesOf)
{
    const QPointer self(this);
    QList<QrPageItem> items;
    QString failure;
    try {
        const QList<Account> accounts = co_await m_services.repository.loadAccounts();
        if (!self) co_return;
        items = pagesOf(accounts);
        // What the codes leave out is said where they are shown.
        const QString skipped = skippedExportText(selectForExport(accounts, target).skipped);
        if (!skipped.isEmpty()) description += QLatin1Char('\n') + skipped;
    } catch (...) {
        failure = displayTextOf(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        co_await showMessageDialog(this, QStringLiteral("导出失败"), failure);
        co_return;
    }
    // The pages need a stack to be shown on. Without one the export ends with a log entry only.
    NavigationStack* stack = NavigationStack::of(this);
    if (!stack) {
        qCWarning(lcSettings) << "The settings page is not on a navigation stack";
        co_return;
    }
    // The new screen is created without a parent and handed to the stack; the export ends when the
    // wait on that page does.
    co_await stack->pushAndWait(new QrPagesScreen(title, description, std::move(items)));
}

QCoro::Task<> SettingsScreen::runMigrationQrExport()
{
    // Copied into the lambda, so that building the pages after the accounts have loaded does not
    // depend on this screen.
    const Clock clock = m_services.clock;
    std::function<QList<QrPageItem>(const QList<Account>&)> pagesOf =
        [clock](const QList<Account>& accounts) { return migrationQrItems(accounts, clock); };
    co_await runQrExport(QStringLiteral("Google 迁移"),
                         QStringLiteral("在接收设备上打开 Google 验证器，选择“迁移账户”中的“导入账户”。"),
                         ExportTarget::googleMigration, std::move(pagesOf));
}

QCoro::Task<> SettingsScreen::runStandardQrExport()
{
    // Needs no clock, so the plain function is passed as it is.
    std::function<QList<QrPageItem>(const QList<Account>&)> pagesOf = &standardQrItems;
    co_await runQrExport(
        QStringLiteral("标准二维码"),
        QStringLiteral(
            "适合支持标准 TOTP 二维码逐个扫描导入的应用，包括 Microsoft Authenticator 的手动迁移。"),
        ExportTarget::standardQr, std::move(pagesOf));
}

} // namespace quillo
