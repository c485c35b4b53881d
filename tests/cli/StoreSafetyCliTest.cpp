// quillo-cli against one store from several processes, on full disks, through links, with special files,
// stores rewritten in place and hostile input: nothing reported done may be lost, nothing may be left
// half-written or readable by others, a read never writes, and no input ends in a signal or a hang.
#include "app/vault/LocalStore.h"
#include "app/vault/StoreLock.h"
#include "app/vault/VaultRepository.h"
#include "tests/support/Await.h"
#include "tests/support/InPlaceRewriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Json = nlohmann::ordered_json;
using quillo::test::InPlaceRewriter;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// What start() changes for one child process. An unset optional or an empty string leaves the
// inherited setting or the pipe as it is.
struct Options
{
    // Null leaves the pipe open, so a program that reads it would wait; empty but not null closes
    // it at once and gives end of file.
    QByteArray input;
    QString inputFile;              // standard input from this file (such as /dev/zero)
    QString outputFile;             // standard output into this file (such as /dev/full)
    std::optional<rlim_t> memory;   // RLIMIT_AS in the child
    std::optional<mode_t> umask;    // in the child
    std::optional<rlim_t> fileSize; // RLIMIT_FSIZE in the child: a full disk, for root too
    QString workingDirectory;
};

Options withInput(QByteArray input)
{
    Options options;
    options.input = std::move(input);
    return options;
}

Options withOutput(QString file)
{
    Options options;
    options.outputFile = std::move(file);
    return options;
}

Options withMemory(rlim_t bytes)
{
    Options options;
    options.memory = bytes;
    return options;
}

Options withUmask(mode_t mask)
{
    Options options;
    options.umask = mask;
    return options;
}

Options withFileSize(rlim_t bytes)
{
    Options options;
    options.fileSize = bytes;
    return options;
}

struct Result
{
    int status = -1;
    QString out;
    QString err;
};

// uri(7) names the account user7. Issuer and secret are the same for all, so accounts differ by
// name alone and a list of names shows which ones were stored.
QString uri(int i) { return u"otpauth://totp/Race:user%1?secret=JBFHX9CSUMMI2IFV&issuer=Race"_s.arg(i); }

// Returns as soon as the program runs, so that tests can overlap several of them; the caller owns
// the process and passes it to finish(). Everything set on the process before it starts applies to
// this child only.
std::unique_ptr<QProcess> start(const QString& home, QStringList arguments, const Options& options = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_DATA_HOME"_s, home + u"/xdg"_s);
    process->setProcessEnvironment(environment);
    if (!options.workingDirectory.isEmpty()) process->setWorkingDirectory(options.workingDirectory);
    if (!options.outputFile.isEmpty()) process->setStandardOutputFile(options.outputFile);
    if (!options.inputFile.isEmpty()) process->setStandardInputFile(options.inputFile);
    // Copied by value because the modifier is kept inside the process object, which outlives
    // options.
    const std::optional<mode_t> mask = options.umask;
    const std::optional<rlim_t> size = options.fileSize;
    const std::optional<rlim_t> memory = options.memory;
    // Runs in the child between fork and exec. The mask, the limits and the ignored signal survive
    // exec and so reach quillo-cli, while the test process keeps its own.
    process->setChildProcessModifier([mask, size, memory] {
        if (mask) ::umask(*mask);
        // AddressSanitizer reserves terabytes of address space for its shadow memory, so under it the
        // programs' own bounds are checked without this outer limit.
        if (memory && !kAddressSanitizer) {
            const rlimit limit{*memory, *memory};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (size) {
            // By default this signal kills a process that writes beyond the limit. Ignored, it
            // lets the write fail with an error instead, much as it would on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = *size;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    });
    process->start(QStringLiteral(QUILLO_CLI_PATH), arguments);
    process->waitForStarted();
    if (!options.input.isNull()) {
        process->write(options.input);
        process->closeWriteChannel();
    }
    return process;
}

// The result once the program has ended; a program still running after `milliseconds` is a failure (a
// hang) and is killed.
Result finish(QProcess& process, int milliseconds = 60000)
{
    if (!process.waitForFinished(milliseconds)) {
        ADD_FAILURE() << "still running after " << milliseconds
                      << " ms: " << process.arguments().join(u' ').toStdString();
        // A killed process counts as crashed, so the status below becomes -1. The wait after it
        // lets the exit be collected before the output is read.
        process.kill();
        process.waitForFinished();
    }
    Result result;
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Uses lstat, so for a link it gives the mode of the link itself. A missing path gives 0, which
// equals none of the modes the tests expect.
unsigned modeOf(const QString& path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool isLink(const QString& path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

class StoreSafetyCli : public ::testing::Test
{
protected:
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    // The data folder is missing until the first write, so tests can tell a read from a write by
    // its existence and check the mode it is created with.
    QString store() const { return path(u"data/vault.json"_s); }

    Result run(QStringList arguments, const Options& options = {}, const QString& storeFile = {}) const
    {
        auto process =
            start(dir.path(),
                  QStringList{u"--store"_s, storeFile.isEmpty() ? store() : storeFile} + arguments, options);
        return finish(*process);
    }

    QByteArray bytes(const QString& file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Creates the missing parent folders first. A failed assertion here leaves only this function,
    // and the test goes on after the call.
    void write(const QString& file, const QByteArray& content) const
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // The names of the accounts in the store file (parsing it must succeed).
    QStringList storedNames(const QString& file) const
    {
        // The list is JSON inside JSON: accounts_list_v1 holds a string that is itself an array,
        // hence the second parse. Reading the file directly keeps the check independent of the
        // program under test.
        const Json document = Json::parse(bytes(file).toStdString());
        QStringList names;
        for (const Json& a : Json::parse(document["accounts_list_v1"].get<std::string>()))
            names.append(QString::fromStdString(a["name"].get<std::string>()));
        return names;
    }

    void addSome(int count) const
    {
        QByteArray lines;
        for (int i = 0; i < count; ++i)
            lines += uri(i).toUtf8() + '\n';
        ASSERT_EQ(run({u"add"_s, u"-"_s}, withInput(lines)).status, 0);
    }
};

TEST_F(StoreSafetyCli, ConcurrentWritersAndReadersLoseNothingReportedDone)
{
    // Bounded: a few rounds of writers racing readers on a store that does not exist yet.
    int added = 0;
    QStringList reported;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<QProcess>> writers;
        std::vector<std::unique_ptr<QProcess>> readers;
        for (int i = 0; i < 5; ++i) {
            readers.push_back(start(dir.path(), {u"--store"_s, store(), u"list"_s}));
            // Five writers a round with numbers spaced by ten: round 2 adds user20 to user24, so
            // no URI repeats and no add is a duplicate.
            writers.push_back(start(dir.path(), {u"--store"_s, store(), u"add"_s, uri(round * 10 + i)}));
            readers.push_back(start(dir.path(), {u"--store"_s, store(), u"code"_s, u"--json"_s}));
        }
        for (size_t i = 0; i < writers.size(); ++i) {
            const Result result = finish(*writers[i]);
            // Only exit status 0 counts as a promise. A writer may also give up, but then with
            // status 1 and the message that another process holds the store.
            if (result.status == 0) {
                ++added;
                reported.append(u"user%1"_s.arg(round * 10 + int(i)));
            } else {
                EXPECT_EQ(result.status, 1);
                EXPECT_TRUE(result.err.contains(u"另一个进程"_s)) << result.err.toStdString();
            }
        }
        for (auto& reader : readers) {
            const Result result = finish(*reader);
            // Readers have no such way out: they must succeed even before the store exists and
            // while it is being written.
            EXPECT_EQ(result.status, 0) << result.err.toStdString();
        }
        const QStringList names = storedNames(store());
        for (const QString& name : reported)
            EXPECT_TRUE(names.contains(name)) << name.toStdString();
        // Together with the check above this means the store holds exactly the reported accounts:
        // a writer that failed has left nothing behind.
        EXPECT_EQ(names.size(), added);
    }
    EXPECT_GT(added, 0);
}

TEST_F(StoreSafetyCli, ReadingCommandsNeverWrite)
{
    EXPECT_EQ(run({u"list"_s}).status, 0);
    EXPECT_EQ(run({u"code"_s}).status, 0);
    EXPECT_EQ(run({u"export"_s, u"quillo-json"_s, u"-o"_s, u"-"_s}).status, 1); // empty vault
    EXPECT_FALSE(QFileInfo::exists(path(u"data"_s)));

    const QByteArray oldLayout =
        R"({"accounts_list_v1": "[{\"id\":\"a\",\"name\":\"n\",\"issuer\":\"i\",\"secret\":\"JBSWY3DPEHPK3PXP\"}]"})";
    write(store(), oldLayout);
    EXPECT_EQ(run({u"list"_s}).status, 0);
    EXPECT_EQ(run({u"export"_s, u"otpauth-text"_s, u"-o"_s, u"-"_s}).status, 0);
    // Byte for byte: whatever a reading command fills in for a store this sparse must stay in
    // memory.
    EXPECT_EQ(bytes(store()), oldLayout);
    // Hidden files are listed too, so a leftover lock or temporary file would show.
    EXPECT_EQ(QDir(path(u"data"_s)).entryList(QDir::Files | QDir::Hidden), QStringList{u"vault.json"_s});
}

TEST_F(StoreSafetyCli, OutputThatCannotBeWrittenIsAFailure)
{
    addSome(2);
    for (const QStringList& arguments : {QStringList{u"list"_s}, QStringList{u"code"_s},
                                         QStringList{u"export"_s, u"quillo-json"_s, u"-o"_s, u"-"_s}}) {
        // Opening /dev/full succeeds and each write to it fails with the no-space error, so the
        // failure appears only when output is written out.
        const Result result = run(arguments, withOutput(u"/dev/full"_s));
        EXPECT_EQ(result.status, 1) << arguments.join(u' ').toStdString();
        EXPECT_TRUE(result.err.contains(u"标准输出"_s)) << result.err.toStdString();
    }
}

TEST_F(StoreSafetyCli, AnExportOnAFullDiskFailsAndLeavesNoFile)
{
    addSome(3);
    const Result result =
        run({u"export"_s, u"aegis-json"_s, u"-o"_s, path(u"out/export.json"_s)}, withFileSize(64));
    EXPECT_NE(result.status, 0);
    EXPECT_FALSE(result.out.contains(u"export.json"_s));
    EXPECT_TRUE(result.err.contains(u"export.json"_s)) << result.err.toStdString();
    // With the folder surely present, the empty listing below means that no partial file was left,
    // not that there was no folder to list.
    QDir().mkpath(path(u"out"_s));
    const Result again =
        run({u"export"_s, u"aegis-json"_s, u"-o"_s, path(u"out/export.json"_s)}, withFileSize(64));
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(QDir(path(u"out"_s)).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(StoreSafetyCli, ExportsAreOwnerOnlyAndRefuseSpecialFiles)
{
    addSome(2);
    for (const char* format : {"quillo-json", "aegis-json", "otpauth-text"}) {
        const QString target = path(u"export-"_s + QLatin1String(format));
        // With the mask at 0 the system takes no permission bits away, so 0600 has to come from
        // the program itself.
        ASSERT_EQ(run({u"export"_s, QLatin1String(format), u"-o"_s, target}, withUmask(0)).status, 0);
        EXPECT_EQ(modeOf(target), 0600u) << format;
    }
    // A link to a device: the device is not replaced, and the link stays.
    const QString link = path(u"device-link"_s);
    ASSERT_EQ(::symlink("/dev/null", QFile::encodeName(link).constData()), 0);
    const Result refused = run({u"export"_s, u"quillo-json"_s, u"-o"_s, link});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(isLink(link));
    const QString fifo = path(u"pipe"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a pipe for writing blocks while nobody reads it, so a plain open would hang here;
    // the command must refuse with status 1 instead.
    EXPECT_EQ(run({u"export"_s, u"quillo-json"_s, u"-o"_s, fifo}).status, 1);
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(fifo).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// QR images are owner-only, and an export never replaces or removes what is in the folder already: a folder
// that is not empty gets a new, owner-only folder of ours inside it.
TEST_F(StoreSafetyCli, QrImagesAreOwnerOnlyAndNeverReplaceWhatIsThere)
{
    addSome(3);
    const QString images = path(u"qr"_s);
    ASSERT_EQ(run({u"export"_s, u"standard-qr"_s, u"--qr-png"_s, images}, withUmask(0)).status, 0);
    EXPECT_EQ(modeOf(images), 0700u);
    EXPECT_EQ(modeOf(images + u"/1.png"_s), 0600u);
    // 7.png has the kind of name an export gives its images, so it shows that foreign files are
    // not mistaken for old output.
    write(images + u"/7.png"_s, "mine");
    write(images + u"/notes.txt"_s, "mine");
    ASSERT_EQ(run({u"export"_s, u"google-migration"_s, u"--qr-png"_s, images}, withUmask(0)).status, 0);
    QStringList left = QDir(images).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left, (QStringList{u"1.png"_s, u"2.png"_s, u"3.png"_s, u"7.png"_s, u"notes.txt"_s}));
    const QStringList made = QDir(images).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    const QString folder = images + u"/"_s + made.first();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{u"1.png"_s});
    EXPECT_EQ(modeOf(folder + u"/1.png"_s), 0600u);
}

TEST_F(StoreSafetyCli, ALinkedStoreIsLockedAndWrittenAtItsTarget)
{
    addSome(1);
    const QString link = path(u"link.json"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(store()).constData(), QFile::encodeName(link).constData()), 0);
    {
        quillo::StoreLock appLock(store()); // the app on the real file
        ASSERT_TRUE(appLock.tryLock());
        // Refused through the link while the target is locked: both paths must lead to the same
        // lock.
        const Result refused = run({u"add"_s, uri(50)}, {}, link);
        EXPECT_EQ(refused.status, 1);
    }
    ASSERT_EQ(run({u"add"_s, uri(51)}, {}, link).status, 0);
    // Writing a temporary file and renaming it onto the link would have replaced the link by a
    // regular file.
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(storedNames(store()), (QStringList{u"user0"_s, u"user51"_s}));
}

TEST_F(StoreSafetyCli, AStoreDirectoryWeCreateIsOwnerOnly)
{
    ASSERT_EQ(run({u"add"_s, uri(1)}, withUmask(0)).status, 0);
    EXPECT_EQ(modeOf(path(u"data"_s)), 0700u);
    EXPECT_EQ(modeOf(store()), 0600u);
}

TEST_F(StoreSafetyCli, AnImportIsOneChangeAllOrNothing)
{
    addSome(1);
    QByteArray lines;
    for (int i = 100; i < 400; ++i)
        lines += uri(i).toUtf8() + '\n';
    write(path(u"many.txt"_s), lines);
    // Serves twice: as the base of the size limit, which lets the store grow by at most 2048
    // bytes, and as the content that must remain after the failure.
    const QByteArray before = bytes(store());
    // Room for the first few accounts, not for all of them.
    const Result full = run({u"import"_s, path(u"many.txt"_s)}, withFileSize(rlim_t(before.size() + 2048)));
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(bytes(store()), before);
    ASSERT_EQ(run({u"import"_s, path(u"many.txt"_s)}).status, 0);
    EXPECT_EQ(storedNames(store()).size(), 301);
}

TEST_F(StoreSafetyCli, ImportReadsAreCappedAndHappenBeforeTheLock)
{
    // The file never ends, so only a cap on the bytes read can stop the command; the message names
    // it.
    const Result zero = run({u"import"_s, u"/dev/zero"_s});
    EXPECT_EQ(zero.status, 1);
    EXPECT_TRUE(zero.err.contains(u"64 MiB"_s)) << zero.err.toStdString();

    // An import waiting on a pipe holds no lock: another writer gets through meanwhile.
    const QString fifo = path(u"pipe"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    auto waiting = start(dir.path(), {u"--store"_s, store(), u"import"_s, fifo});
    QThread::msleep(300);
    EXPECT_EQ(run({u"add"_s, uri(1)}).status, 0);
    {
        // Opening for writing waits until the import has the pipe open. Leaving the block closes
        // it, which is the end of file the import needs to finish.
        QFile pipe(fifo);
        ASSERT_TRUE(pipe.open(QIODevice::WriteOnly));
        pipe.write(uri(2).toUtf8() + '\n');
    }
    const Result imported = finish(*waiting);
    EXPECT_EQ(imported.status, 0) << imported.err.toStdString();
    // user1 is kept, so the import changed the store as it was after the add, not an earlier copy.
    EXPECT_EQ(storedNames(store()), (QStringList{u"user1"_s, u"user2"_s}));
}

TEST_F(StoreSafetyCli, DeepOrMistypedStoresAreFailuresNotCrashes)
{
    // 60,000 nested arrays are well-formed JSON, but code that descends by recursion could run out
    // of stack. Such a crash would show as status -1, not 1.
    write(store(), QByteArray(60'000, '[') + QByteArray(60'000, ']'));
    for (const QStringList& arguments : {QStringList{u"list"_s}, QStringList{u"add"_s, uri(1)}}) {
        const Result result = run(arguments);
        EXPECT_EQ(result.status, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(u"JSON"_s)) << result.err.toStdString();
    }
    const QString deepImport = path(u"deep.json"_s);
    write(deepImport, QByteArray(60'000, '[') + QByteArray(60'000, ']'));
    write(store(), "{}");
    EXPECT_EQ(run({u"import"_s, deepImport}).status, 1);
}

TEST_F(StoreSafetyCli, SecretsComeFromStandardInputNotTheArguments)
{
    const Result manual =
        run({u"add"_s, u"--issuer"_s, u"Bank"_s, u"--name"_s, u"me"_s, u"--secret"_s, u"-"_s},
            withInput("JBFHX9CSUMMI2IFV\n"));
    ASSERT_EQ(manual.status, 0) << manual.err.toStdString();
    // The fixed time makes the code a fixed value, so it matches only if the secret arrived
    // intact.
    const Result code = run({u"code"_s, u"--at"_s, u"1700000000"_s});
    EXPECT_TRUE(code.out.contains(u"324 550"_s)) << code.out.toStdString();

    const Result uris = run({u"add"_s, u"-"_s}, withInput(uri(1).toUtf8() + "\n\n" + uri(2).toUtf8() + "\n"));
    ASSERT_EQ(uris.status, 0) << uris.err.toStdString();
    EXPECT_EQ(storedNames(store()), (QStringList{u"me"_s, u"user1"_s, u"user2"_s}));

    // Without a terminal and without --secret: refused at once, not a wait for input.
    const Result missing = run({u"add"_s, u"--name"_s, u"x"_s}, withInput(QByteArray("")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.trimmed(), u"请输入密钥。"_s);

    const Result help = run({u"add"_s, u"--help"_s});
    EXPECT_TRUE(help.out.contains(u"--secret -"_s));
    EXPECT_TRUE(help.out.contains(u"add -"_s));
}

TEST_F(StoreSafetyCli, AStoreRewrittenInPlaceDuringReadsNeverEndsInASignal)
{
    addSome(400); // well over 64 KiB
    const QByteArray content = bytes(store());
    ASSERT_GT(content.size(), 64 * 1024);
    int trials = 0;
    int signalled = 0;
    QElapsedTimer timer;
    timer.start();
    {
        // Rewrites the store with its own content while the readers run. A reader that mapped the
        // file could be hit by SIGBUS when it is cut short. The rewriter lives only inside this
        // block, so the last list below runs without it.
        const InPlaceRewriter rewriter(store(), content, std::chrono::microseconds(300));
        // Bounded in time on a busy machine; two readers at a time.
        while (trials < 120 && !timer.hasExpired(12000)) {
            auto listing = start(dir.path(), {u"--store"_s, store(), u"list"_s});
            auto codes = start(dir.path(), {u"--store"_s, store(), u"code"_s, u"--json"_s});
            for (QProcess* process : {listing.get(), codes.get()}) {
                const Result result = finish(*process);
                if (process->exitStatus() == QProcess::CrashExit) {
                    ++signalled;
                } else if (result.status != 0) {
                    // A reader may catch the file half written. That is an ordinary failure,
                    // allowed as long as it says something on standard error.
                    EXPECT_EQ(result.status, 1);
                    EXPECT_FALSE(result.err.trimmed().isEmpty());
                }
                ++trials;
            }
        }
    }
    EXPECT_EQ(signalled, 0) << "of " << trials;
    EXPECT_GE(trials, 40);
    EXPECT_EQ(run({u"list"_s}).status, 0);
}

TEST_F(StoreSafetyCli, AStoreThatIsNotARegularFileIsRefusedAtOnce)
{
    const QString fifo = path(u"pipe.json"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = path(u"zero.json"_s);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(zero).constData()), 0);
    for (const QString& file : {fifo, zero}) {
        for (const QStringList& arguments : {QStringList{u"list"_s}, QStringList{u"add"_s, uri(1)}}) {
            // 512 << 20 is 512 MiB. A program that tried to read all of /dev/zero would meet this
            // limit and fail instead of using up the machine's memory.
            auto process =
                start(dir.path(), QStringList{u"--store"_s, file} + arguments, withMemory(512 << 20));
            // Ten seconds instead of the usual sixty: opening a pipe without a writer for reading
            // would block, and finish() would report it.
            const Result result = finish(*process, 10000);
            EXPECT_EQ(result.status, 1) << result.err.toStdString();
            EXPECT_TRUE(result.err.contains(u"不是普通文件"_s)) << result.err.toStdString();
        }
    }
    struct stat info
    {
    };
    // An add that replaced its store by renaming a new file over it would have destroyed the pipe
    // or the link.
    ASSERT_EQ(::lstat(QFile::encodeName(fifo).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(isLink(zero));
}

TEST_F(StoreSafetyCli, StandardInputIsReadWithinBounds)
{
    struct Case
    {
        QStringList arguments;
        const char* message;
    };
    // Bytes that never end and hold no line break: refused at the first overlong line.
    for (const Case& c : {Case{{u"add"_s, u"-"_s}, "64 KiB"},
                          Case{{u"add"_s, u"--name"_s, u"x"_s, u"--secret"_s, u"-"_s}, "64 KiB"}}) {
        Options options = withMemory(768 << 20);
        options.inputFile = u"/dev/zero"_s;
        auto process = start(dir.path(), QStringList{u"--store"_s, store()} + c.arguments, options);
        const Result result = finish(*process, 20000);
        EXPECT_EQ(result.status, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.message))) << result.err.toStdString();
    }
    // Blank lines that never end: refused after 64 MiB.
    QProcess endless;
    // The program and the store are passed as $0 and $1, so the shell needs no quoting of the
    // paths. quillo-cli is last in the pipeline, so its exit status is the shell's. Each line is
    // empty and never overlong, so the limit on the total has to end it.
    endless.start(u"/bin/sh"_s, {u"-c"_s, uR"(yes '' | exec "$0" --store "$1" add -)"_s,
                                 QStringLiteral(QUILLO_CLI_PATH), store()});
    const Result blank = finish(endless, 30000);
    EXPECT_EQ(blank.status, 1) << blank.err.toStdString();
    EXPECT_TRUE(blank.err.contains(u"64 MiB"_s)) << blank.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(store()));
}

TEST_F(StoreSafetyCli, ParallelAddsWaitForEachOtherAndAllArrive)
{
    addSome(1);
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < 12; ++i)
        writers.push_back(start(dir.path(), {u"--store"_s, store(), u"add"_s, uri(100 + i)}));
    for (auto& writer : writers) {
        const Result result = finish(*writer);
        // Stricter than the test with racing readers: a writer that finds the lock taken has to
        // wait its turn, not give up.
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
    }
    QStringList names = storedNames(store());
    names.sort();
    QStringList expected{u"user0"_s};
    for (int i = 0; i < 12; ++i)
        expected.append(u"user%1"_s.arg(100 + i));
    expected.sort();
    EXPECT_EQ(names, expected);
}

// The app holds the lock and its copy of the store; someone removes the lock file; quillo-cli is let in and
// adds an account. The app's next change keeps that account.
TEST_F(StoreSafetyCli, AnAddLetInAfterTheLockFileWasRemovedSurvivesTheAppsNextChange)
{
    addSome(1);
    quillo::StoreLock appLock(store());
    ASSERT_TRUE(appLock.tryLock());
    quillo::LocalStore appStore(quillo::LocalStore::StoreFile{store()},
                                &quillo::VaultRepository::migrateVaults);
    quillo::VaultRepository app(appStore);
    // Loads the app's copy while the store holds one account; the check at the end depends on this
    // copy being older than the add.
    ASSERT_EQ(quillo::test::wait(app.loadAccounts()).size(), 1);

    // appLock still counts as held in this process, but the file that other processes look at is
    // gone.
    ASSERT_TRUE(QFile::remove(appLock.lockFilePath()));
    const Result added = run({u"add"_s, uri(2)});
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    quillo::test::wait(app.deleteAccount(u"none"_s)); // any change of the app's

    // Writing back the copy loaded earlier would have dropped user2.
    EXPECT_EQ(storedNames(store()), (QStringList{u"user0"_s, u"user2"_s}));
}

} // namespace
