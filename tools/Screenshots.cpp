// Renders the application's screens offscreen with sample data and writes one PNG per screen and state,
// so the look can be checked without a display: quillo-screenshots OUTPUT_DIR
#include "app/shell/AppContext.h"
#include "app/shell/AppRoot.h"
#include "app/shell/MessageDialog.h"
#include "app/shell/QtTranslations.h"
#include "app/shell/Theme.h"
#include "tools/AccountScreenshots.h"
#include "tools/EventSpin.h"
#include "tools/HomeScreenshots.h"
#include "tools/ScanScreenshots.h"
#include "tools/SettingsScreenshots.h"

#include <QApplication>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>

using namespace quillo;

namespace {

// Writes pictures into one directory and remembers whether all of them worked, so that a single
// failure can decide the program's exit code at the end.
class Shooter
{
public:
    explicit Shooter(QString directory) : m_directory(std::move(directory)) {}

    bool save(QWidget* widget, const QString& name)
    {
        // Delivers pending events first, so the picture includes changes that were made just
        // before the call.
        QCoreApplication::processEvents();
        const QString path = m_directory + QLatin1Char('/') + name + QStringLiteral(".png");
        // grab() draws the widget with its children, and save() picks the PNG format from the
        // suffix. It is false when the file cannot be written, for example because the directory
        // does not exist.
        const bool ok = widget->grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
        // Once false it stays false, whatever later pictures do.
        m_ok = m_ok && ok;
        return ok;
    }
    bool ok() const { return m_ok; }

private:
    QString m_directory;
    bool m_ok = true;
};

// A window-sized frame holding one application root over a fresh store.
struct Scene
{
    explicit Scene(const std::function<void(AppRoot::Services&)>& adjust, const QByteArray& storeContent = {})
    {
        // Has to happen before the context is built, so that start-up finds this content. Without
        // content no file is written and the application starts on an empty store.
        if (!storeContent.isEmpty()) {
            QDir(store.path()).mkpath(QStringLiteral("tessaro"));
            QFile file(store.path() + QStringLiteral("/tessaro/tessaro_storage.json"));
            if (file.open(QIODevice::WriteOnly)) file.write(storeContent);
        }
        AppContext::Settings settings;
        settings.version = QStringLiteral("1.0.0");
        settings.serviceBaseUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens: offline
        settings.storeDirectory = LocalStore::fixedDirectory(store.path());
        context = std::make_unique<AppContext>(std::move(settings));
        AppRoot::Services services = context->rootServices();
        // The last chance to replace a service: the next line moves them into the root.
        adjust(services);
        root = new AppRoot(std::move(services), &window);
        window.resize(1000, 720);
        root->resize(window.size());
    }
    void show()
    {
        window.show();
        root->show();
    }

    // Destroyed in reverse order: the window goes first and takes the root, its child, with it;
    // then the context; and last the directory, which removes the files.
    QTemporaryDir store;
    std::unique_ptr<AppContext> context;
    QWidget window;
    AppRoot* root = nullptr;
};

// The application runs as 1.0.0, below the 1.2.0 given as the minimum. Without an address the link
// and the notes stay empty, which gives the second gate picture.
UpdateInfo forcedAnswer(bool withAddress)
{
    UpdateInfo info;
    info.hasUpdate = true;
    info.forceUpdate = true;
    info.latestVersion = QStringLiteral("1.4.0");
    info.minSupportedVersion = QStringLiteral("1.2.0");
    if (withAddress) {
        info.downloadUrl = QStringLiteral("https://quillo.app/download/linux");
        info.releaseNotes = QStringLiteral("修复了同步时偶发的重复账户问题，并提升了启动速度。");
    }
    return info;
}

// `info` is taken by value, so the coroutine holds its own copy. It never suspends, so the answer
// is ready at once.
QCoro::Task<std::optional<UpdateInfo>> answerWith(UpdateInfo info) { co_return info; }

// Leaves the service's answer out for good: start-up stays busy.
QCoro::Task<std::optional<UpdateInfo>> never(QString)
{
    // An hour is far longer than the 300 ms for which the busy scene is run.
    co_await QCoro::sleepFor(std::chrono::hours(1));
    co_return std::nullopt;
}

// Changes nothing: the local address set in Scene already keeps these scenes offline.
void offline(AppRoot::Services&) {}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, whose constructor loads the platform plug-in. It also
    // replaces a value already set in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quillo"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillo-screenshots OUTPUT_DIR\n");
        return 2;
    }
    applyTheme(app);
    installQtTranslations(app);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Creates missing parent directories too, and an existing directory is fine.
    QDir().mkpath(out);
    Shooter shooter(out);

    {
        // Start-up in progress: the update check has not answered yet.
        Scene scene([](AppRoot::Services& s) { s.checkForUpdate = never; });
        scene.show();
        // The update check stays unanswered, so there is no condition to wait for and a fixed time
        // is used.
        settleEvents(300);
        shooter.save(&scene.window, QStringLiteral("startup-busy"));
    }
    {
        // The text breaks off after the brace and is not valid JSON, so start-up ends on the error
        // screen instead of the home screen.
        Scene scene(offline, QByteArrayLiteral("{ not json"));
        scene.show();
        spinUntil([&] { return scene.root->currentScreen() == AppRoot::Screen::StartupError; });
        shooter.save(&scene.window, QStringLiteral("startup-error"));
    }
    for (const bool withAddress : {true, false}) {
        Scene scene([withAddress](AppRoot::Services& s) {
            s.checkForUpdate = [withAddress](QString) { return answerWith(forcedAnswer(withAddress)); };
        });
        scene.show();
        spinUntil([&] { return scene.root->currentScreen() == AppRoot::Screen::UpdateGate; });
        shooter.save(&scene.window,
                     withAddress ? QStringLiteral("update-gate") : QStringLiteral("update-gate-no-address"));
        if (withAddress) {
            // The call returns while the dialog is still open, so it can be pictured over the
            // update gate.
            auto dialog = showMessageDialog(scene.root, QStringLiteral("无法打开下载地址"),
                                            QStringLiteral("下载地址必须使用 HTTPS。"));
            shooter.save(&scene.window, QStringLiteral("message-dialog"));
        }
    }
    {
        Scene scene(offline);
        scene.show();
        spinUntil([&] { return scene.root->currentScreen() == AppRoot::Screen::Home; });
        shooter.save(&scene.window, QStringLiteral("home-empty"));
    }
    // All four groups share this one Shooter, so a failed picture in any of them counts for the
    // exit code.
    shootHomeScreens([&](QWidget* widget, const QString& name) { return shooter.save(widget, name); });
    shootScanScreens([&](QWidget* widget, const QString& name) { return shooter.save(widget, name); });
    shootSettingsScreens([&](QWidget* widget, const QString& name) { return shooter.save(widget, name); });
    shootAccountScreens([&](QWidget* widget, const QString& name) { return shooter.save(widget, name); });
    // 0 when all pictures were written and 1 when at least one failed; 2 is kept for a missing
    // argument.
    return shooter.ok() ? 0 : 1;
}
