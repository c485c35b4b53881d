/*
 * Checks what the program sets up around its interface: plug-ins, main window, dragging, the
 * single instance, the store lock, device facts, and the reading and saving of files. The tests
 * share no state; each builds its own objects, and those that need files work in a temporary
 * directory. Conditions that are hard to imitate are produced for real, with a forked process for
 * the lock, named pipes, a sparse file and a limit on file size.
 */
#include "app/common/Errors.h"
#include "app/common/SafeFile.h"
#include "app/platform/CameraScanner.h"
#include "app/platform/PackageInfo.h"
#include "app/platform/PluginKeys.h"
#include "app/platform/UrlLauncher.h"
#include "app/vault/StoreLock.h"
#include "embedding/PluginRegistry.h"
#include "host/MainWindow.h"
#include "host/PluginRegistration.h"
#include "host/SingleInstance.h"
#include "host/WindowDrag.h"
#include "plugins/LinuxDeviceInfo.h"
#include "plugins/QtFileDialogs.h"
#include "tests/support/Await.h"
#include "tests/support/FileSizeLimit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillo;

namespace {

TEST(PluginRegistration, RegistersThePlugInsInTheirOrder)
{
    BinaryMessenger messenger;
    PluginRegistry registry(messenger);
    QWidget window;
    registerPlugins(registry, &window);
    // The lists are compared in order, so a plug-in that is added, dropped or moved fails here.
    EXPECT_EQ(registry.keys(),
              (QStringList{PluginKeys::deviceInfo(), PluginKeys::fileDialogs(), PluginKeys::cameraScanner(),
                           PluginKeys::packageInfo(), PluginKeys::urlLauncher()}));
    EXPECT_NE(registry.plugin<CameraScanner>(PluginKeys::cameraScanner()), nullptr);
    EXPECT_NE(registry.plugin<DeviceInfo>(PluginKeys::deviceInfo()), nullptr);
    EXPECT_NE(registry.plugin<FileDialogs>(PluginKeys::fileDialogs()), nullptr);
    EXPECT_NE(registry.plugin<UrlLauncher>(PluginKeys::urlLauncher()), nullptr);
    const auto package = registry.plugin<PackageInfo>(PluginKeys::packageInfo());
    // ASSERT, because the pointer is dereferenced in the next lines.
    ASSERT_NE(package, nullptr);
    // QStringLiteral accepts string literals only, so the build has to define both macros with
    // their quotes.
    EXPECT_EQ(package->packageInformation().version, QStringLiteral(QUILLO_VERSION));
    EXPECT_EQ(package->packageInformation().buildNumber, QStringLiteral(QUILLO_BUILD_NUMBER));
}

TEST(MainWindow, OpensCentredAtItsSizeAndNeverSmallerThanTheMinimum)
{
    MainWindow window;
    window.show();
    EXPECT_EQ(window.size(), QSize(1000, 720));
    EXPECT_EQ(window.minimumSize(), QSize(820, 600));
    const QPoint offset =
        window.geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
    // The sum of both distances may be up to 4 pixels, which leaves room for rounding: 2 and 2
    // pass, 3 and 2 do not.
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
    // Too small in both directions, so width and height are each raised to the minimum.
    window.resize(500, 400);
    EXPECT_EQ(window.size(), QSize(820, 600));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillo"));
    EXPECT_TRUE(window.view()->isVisible());
}

TEST(MainWindow, ClosingItEndsTheEventLoop)
{
    MainWindow window;
    window.show();
    // The zero timer fires only once exec is running. Closing the window before that would come
    // too early, as there would be no loop to end.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    QTimer safety;
    safety.setSingleShot(true);
    // If closing does not end the loop, this does so after five seconds. The code 99 then fails
    // the comparison with 0, where the test would otherwise hang.
    QObject::connect(&safety, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    safety.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    safety.stop();
}

TEST(WindowDrag, OnlyTheBackgroundMovesTheWindow)
{
    QWidget window;
    auto* plain = new QWidget(&window);
    auto* caption = new QLabel(QStringLiteral("验证码"), &window);
    auto* selectable = new QLabel(QStringLiteral("https://quillo.app"), &window);
    selectable->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* button = new QPushButton(QStringLiteral("重试"), &window);
    auto* edit = new QLineEdit(&window);
    auto* list = new QListView(&window);
    // A widget that needs the mouse for itself must not move the window. A label therefore counts
    // as background until its text can be selected.
    EXPECT_TRUE(isWindowBackground(plain));
    EXPECT_TRUE(isWindowBackground(caption));
    EXPECT_FALSE(isWindowBackground(selectable));
    EXPECT_FALSE(isWindowBackground(button));
    EXPECT_FALSE(isWindowBackground(edit));
    // Mouse events over a list go to its viewport, which is a child widget of its own, so the
    // viewport has to be recognised as part of the list.
    EXPECT_FALSE(isWindowBackground(list->viewport()));
}

TEST(SingleInstance, ASecondStartReachesTheFirst)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("tessaro/tessaro_storage.json"));
    // Instances find each other by the store path. The third one has the same file name in another
    // directory and must not reach the first.
    SingleInstance first(store);
    SingleInstance second(store);
    SingleInstance otherStore(dir.filePath(QStringLiteral("other/tessaro_storage.json")));
    EXPECT_FALSE(second.notifyRunningInstance(200)); // nobody listens yet
    ASSERT_TRUE(first.listen());
    QSignalSpy activations(&first, &SingleInstance::activationRequested);
    EXPECT_FALSE(otherStore.notifyRunningInstance(200));
    EXPECT_TRUE(second.notifyRunningInstance());
    // The signal may arrive after notifyRunningInstance has returned, so it is awaited.
    EXPECT_TRUE(test::waitUntil([&] { return activations.size() == 1; }));
}

TEST(StoreLockWhileRunning, ASecondHolderIsRefused)
{
    // The app holds the lock for its lifetime; a writer from another process (quillo-cli) cannot take it.
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("tessaro_storage.json"));
    StoreLock app(store);
    ASSERT_TRUE(app.tryLock());
    // The child tries to take the lock while the parent holds it, and reports by its exit code: 0
    // if it was refused, 1 if it got the lock. _exit ends it at once, without the exit handlers
    // and unflushed output it inherited from the test process.
    const int pid = fork();
    if (pid == 0) {
        StoreLock cli(store);
        _exit(cli.tryLock() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended by itself and not through a signal,
    // hence this check first.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxDeviceInfo, ReadsDmiAndOsRelease)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("sys/class/dmi/id"));
    // A failed ASSERT leaves only the lambda, and the test goes on with the next write.
    auto write = [&](const QString& path, const QByteArray& content) {
        QFile file(dir.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    write(QStringLiteral("sys/class/dmi/id/product_name"), "ThinkPad X1 Carbon\n");
    write(QStringLiteral("sys/class/dmi/id/sys_vendor"), "LENOVO\n");
    // PRETTY_NAME stands before NAME and ends in the same letters, so a key has to match as a
    // whole. Values occur with and without quotes, and the quotes are not part of the value.
    write(QStringLiteral("os-release"),
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
          "VERSION_ID=\"12\"\nID=debian\n");
    LinuxDeviceInfo info(dir.filePath(QStringLiteral("sys")), dir.filePath(QStringLiteral("os-release")));
    const DeviceFacts facts = info.deviceFacts();
    EXPECT_EQ(facts.modelIdentifier, QStringLiteral("ThinkPad X1 Carbon"));
    EXPECT_EQ(facts.manufacturer, QStringLiteral("LENOVO"));
    EXPECT_EQ(facts.osName, QStringLiteral("Debian GNU/Linux"));
    EXPECT_EQ(facts.osVersion, QStringLiteral("12"));
    // The files above say nothing about these three, so only their bounds can be checked.
    EXPECT_FALSE(facts.architecture.isEmpty());
    EXPECT_GE(facts.activeProcessors, 1);
    EXPECT_GT(facts.memoryBytes, 0);

    // Paths that do not exist give empty texts, not an exception.
    LinuxDeviceInfo bare(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("missing")));
    EXPECT_TRUE(bare.deviceFacts().modelIdentifier.isEmpty());
    EXPECT_TRUE(bare.deviceFacts().osName.isEmpty());
}

TEST(QtFileDialogs, SavedFilesAreOwnerOnlyAndPickedFilesAreRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.json"));
    QtFileDialogs::writeFileAtomically(path, QByteArrayLiteral("[]"));
    // Masks the read and write bits of group and others; one of them being set makes the result
    // differ from the empty set. The owner's bits are not looked at.
    EXPECT_EQ(QFileInfo(path).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    const PickedFile picked = QtFileDialogs::readPickedFile(path);
    EXPECT_TRUE(picked.readable);
    EXPECT_EQ(picked.content, QByteArrayLiteral("[]"));
    // The two directions report failure differently: reading sets readable to false, saving
    // throws.
    EXPECT_FALSE(QtFileDialogs::readPickedFile(dir.filePath(QStringLiteral("none"))).readable);
    EXPECT_THROW(QtFileDialogs::writeFileAtomically(dir.filePath(QStringLiteral("no/such/dir/x")), "x"),
                 StateError);
}

// What the app's file import refuses to read: a pipe (no writer: reading it would block the UI thread
// for good), a device that never ends, a file over the import limit. Each comes back at once with its reason.
TEST(QtFileDialogs, APickedFileThatIsNotARegularFileOrTooLargeIsRefusedAtOnce)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString large = dir.filePath(QStringLiteral("large.json"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that is refused.
        ASSERT_TRUE(file.resize(kImportReadLimitBytes + 1)); // sparse: nothing is really written
    }
    const struct
    {
        QString path;
        QString reason;
    } refused[] = {
        {fifo, QStringLiteral("不是普通文件")},
        {QStringLiteral("/dev/zero"), QStringLiteral("不是普通文件")},
        {large, QStringLiteral("超过 64 MiB")},
        {dir.filePath(QStringLiteral("none")), QStringLiteral("无法读取文件")},
    };
    for (const auto& [path, reason] : refused) {
        const PickedFile picked = QtFileDialogs::readPickedFile(path);
        EXPECT_FALSE(picked.readable) << path.toStdString();
        EXPECT_TRUE(picked.content.isEmpty()) << path.toStdString();
        // The reason has to occur somewhere in the failure text, which may say more around it.
        EXPECT_TRUE(picked.failure.contains(reason)) << picked.failure.toStdString();
    }
    // The limit itself is still read (a small limit, so that the test reads little).
    const QString small = dir.filePath(QStringLiteral("small.json"));
    {
        // The enclosing block closes the file, and so writes out its buffer, before it is read
        // below.
        QFile file(small);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(16, 'x')), 16);
    }
    // The limit is inclusive: 16 bytes pass with a limit of 16 and are refused with 15.
    EXPECT_EQ(readRegularFileLimited(small, 16, QStringLiteral("big"), QStringLiteral("odd")).size(), 16);
    EXPECT_THROW(readRegularFileLimited(small, 15, QStringLiteral("big"), QStringLiteral("odd")),
                 FormatError);
}

TEST(QtFileDialogs, AFailedSaveIsReportedAndLeavesNoFileAndNoDeviceIsReplaced)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.json"));
    {
        // In force for this block only, so the steps after it can write again. With a limit of 4
        // the 4096 bytes cannot be written in full.
        const test::FileSizeLimit diskFull(4);
        EXPECT_THROW(QtFileDialogs::writeFileAtomically(path, QByteArray(4096, 'x')), StateError);
    }
    // Hidden entries are listed too, because a temporary file left behind could have a name that
    // starts with a dot.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Renaming a finished file over the pipe would succeed and turn the path into a regular file.
    // The save has to throw instead, and the next line checks that no regular file took the pipe's
    // place.
    EXPECT_THROW(QtFileDialogs::writeFileAtomically(fifo, "secret"), StateError);
    EXPECT_FALSE(QFileInfo(fifo).isFile());
}

} // namespace
