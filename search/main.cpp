// quillo-search-provider: the vault in the desktop's search (GNOME Shell, KRunner). Started by D-Bus on the
// first search; ends itself once idle.
#include "app/common/ApplicationId.h"
#include "app/vault/LocalStore.h"
#include "search/SearchService.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace quillo;

namespace {

int terminatePipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminatePipe[1], &byte, 1);
}

// The end of a session (SIGTERM) ends the process as an idle exit does: through the event loop, so the
// names cache is finished and a copied code is cleared from the clipboard.
void quitOnTerminate(QCoreApplication& app)
{
    if (::pipe2(terminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(terminatePipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // A process without a window cannot own the Wayland clipboard; through XWayland it can.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The app's data directory: $XDG_DATA_HOME/quillo.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("quillo"));
    QGuiApplication::setDesktopFileName(applicationId());
    quitOnTerminate(app);

    const std::optional<QString> storeFile = LocalStore::defaultFilePath();
    SearchService::Options options;
    options.storeFile = storeFile.value_or(QString());
    // $XDG_CACHE_HOME/quillo: issuers and names only, so that the first search after a start need not
    // wait for the whole vault to be parsed.
    const QString cacheDirectory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cacheDirectory.isEmpty() && !options.storeFile.isEmpty())
        options.cacheFile = cacheDirectory + QStringLiteral("/search-index");
    options.launchApp = [] {
        // The program installed beside this one (bin/ next to libexec/), else the one on PATH.
        const QString sibling =
            QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/quillo"))
                .absoluteFilePath();
        const QString program = QFileInfo(sibling).isExecutable() ? sibling : QStringLiteral("quillo");
        QProcess::startDetached(program, {});
    };
    // A sealed store with a keyring slot is opened with the key the keyring keeps (the module is loaded
    // only then).
    options.keyStore = [] { return loadSecretServiceKeyStore(); };
    // How long to stay after the last request; tests shorten it.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype idleAt = arguments.indexOf(QStringLiteral("--idle-timeout-ms"));
    if (idleAt > 0 && idleAt + 1 < arguments.size()) {
        bool ok = false;
        const int ms = arguments.at(idleAt + 1).toInt(&ok);
        if (ok && ms > 0) options.idleTimeout = std::chrono::milliseconds(ms);
    }
    SearchService service(options);
    QObject::connect(&service, &SearchService::idle, &app, &QCoreApplication::quit);
    if (!service.registerOn(QDBusConnection::sessionBus())) {
        std::fprintf(stderr, "quillo-search-provider: the session bus refused %s\n",
                     qPrintable(SearchService::busName()));
        return 1;
    }
    return app.exec();
}
