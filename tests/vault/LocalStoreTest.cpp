/*
 * Tests the JSON file store against real files in temporary directories. Reads and changes are
 * requested from the store, and wait() delivers their result or rethrows their error. The tests
 * pin down what must hold on disk and in memory: a failed load or write changes nothing and can be
 * tried again, changes apply in order to a copy, and another program's edits are picked up before
 * the next change. Later tests cover the migration run on load and the choice of location.
 */
#include "app/common/Errors.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/vault/VaultTestSupport.h"

#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillo;
using namespace quillo::test;
using Json = nlohmann::ordered_json;

namespace {

// The permission bits alone, without the file type. A file that cannot be examined gives 0, which
// no test expects, so a missing file fails the comparison.
unsigned fileMode(const QString& path)
{
    struct stat info
    {
    };
    if (::stat(path.toLocal8Bit().constData(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// A store without migration, to see the file exactly as the store writes it.
class LocalStoreTest : public ::testing::Test
{
protected:
    // The fixture hands the store the "data" directory; the rest of the path is what the store
    // adds itself.
    QString filePath() const { return dir.path() + QStringLiteral("/data/tessaro/tessaro_storage.json"); }
    // Gives an empty array for a missing file as well as for an empty one.
    QByteArray fileBytes() const
    {
        QFile file(filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Writes behind the store's back, creating the directory first because the store may not have
    // run yet. A failed ASSERT leaves only this helper, not the test that called it.
    void writeFile(const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(filePath()).absolutePath());
        QFile file(filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Declared before the store, which takes its path from it; members are destroyed in reverse,
    // so the store is gone before the directory is deleted.
    QTemporaryDir dir;
    LocalStore store{LocalStore::fixedDirectory(dir.path() + QStringLiteral("/data")), nullptr};
};

// Constructing the store touches nothing on disk; the first read creates the file.
TEST_F(LocalStoreTest, FirstAccessCreatesDirectoryAndEmptyDocument)
{
    EXPECT_EQ(store.filePath(), filePath());
    EXPECT_FALSE(QFileInfo::exists(filePath()));
    EXPECT_EQ(*wait(store.readDocument()), Json::object());
    EXPECT_EQ(fileBytes(), QByteArrayLiteral("{}"));
    EXPECT_EQ(fileMode(filePath()), 0600u);
}

struct DamagedCase
{
    QByteArray content;
    // Only the beginning is compared, since the parser's own detail may follow.
    const char* messageStart;
};

// A store of more than half a megabyte: a long member, then `tail` and the closing brace.
QByteArray largeStore(const char* tail)
{
    // 700 * 1024 is 716,800 bytes of padding. The tail comes last, so a fault in it is found only
    // if the file is checked to its end.
    return QByteArrayLiteral("{\"pad\": \"") + QByteArray(700 * 1024, 'x') + QByteArrayLiteral("\", ") +
           tail + QByteArrayLiteral("}");
}

// LocalStoreTest is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DamagedStoreTest : public LocalStoreTest, public ::testing::WithParamInterface<DamagedCase>
{
};

TEST_P(DamagedStoreTest, FailsUntouchedAndIsRetried)
{
    writeFile(GetParam().content);
    // The second round shows that the first failure left the store able to try again and that it
    // reports the same fault.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            wait(store.readDocument());
            FAIL() << "no failure";
        } catch (const FormatError& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(GetParam().messageStart))) << e.what();
        }
    }
    // A change has to fail as well: starting from an empty document would overwrite data that
    // someone could still repair by hand.
    EXPECT_THROW(wait(store.updateDocument([](Json& d) { d["x"] = 1; })), FormatError);
    EXPECT_EQ(fileBytes(), GetParam().content);

    // Once the file is mended, the same store object reads it; the earlier failure is not
    // remembered.
    writeFile(QByteArrayLiteral("{\"k\": \"v\"}"));
    EXPECT_EQ((*wait(store.readDocument()))["k"], "v");
}

// Valid JSON that is not an object gets its own message. The byte 0xFF cannot occur in UTF-8, and
// that is reported as an encoding fault, not as bad JSON. An empty file is damaged too and is not
// taken for a new store.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStoreTest,
    ::testing::Values(DamagedCase{QByteArrayLiteral("[]"), "Invalid local storage"},
                      DamagedCase{QByteArrayLiteral("\"text\""), "Invalid local storage"},
                      DamagedCase{QByteArrayLiteral("{"), "JSON 格式无效："},
                      DamagedCase{QByteArrayLiteral(""), "JSON 格式无效："},
                      DamagedCase{QByteArrayLiteral("{\"a\": \"\xff\"}"), "文件不是有效的 UTF-8 文本。"},
                      // Large files are read into memory of their own; the same checks hold there.
                      DamagedCase{largeStore("\"a\": \"\xff\""), "文件不是有效的 UTF-8 文本。"},
                      DamagedCase{largeStore("\"a\": "), "JSON 格式无效："}));

// Checks the length of the padding and the member after it, so a cut or shifted read would show.
TEST_F(LocalStoreTest, ReadsALargeStoreWhole)
{
    const QByteArray content = largeStore("\"last\": \"张三\"");
    writeFile(content);
    const std::shared_ptr<const StoreDocument> document = wait(store.readDocument());
    EXPECT_EQ((*document)["pad"].get<std::string>().size(), size_t(700 * 1024));
    EXPECT_EQ((*document)["last"], "张三");
}

// Shared pointers are compared, not contents: a second parse would give an equal document at
// another address.
TEST_F(LocalStoreTest, BecomingWritableKeepsTheDocumentOfAnUnchangedFileOnly)
{
    writeFile(QByteArrayLiteral(R"({"k": 1})"));
    store.setWritable(false);
    const std::shared_ptr<const StoreDocument> read = wait(store.readDocument());
    store.setWritable(true);
    EXPECT_EQ(wait(store.readDocument()), read); // the same document: the file was not parsed again

    // A writer renames a new file over the store: the next claim reads that one.
    store.setWritable(false);
    // The new file is written beside the old one, so the rename stays within one file system and
    // replaces the store in a single step.
    const QString replacement = filePath() + QStringLiteral(".new");
    QFile file(replacement);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"k": 2})");
    // Closing writes out what QFile still buffers; without it the renamed file could be incomplete
    // when it is read.
    file.close();
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(filePath()).constData()),
              0);
    // The document read before belongs to the replaced file, so keeping it here would return 1
    // instead of 2.
    store.setWritable(true);
    EXPECT_EQ((*wait(store.readDocument()))["k"], 2);
}

// Another writer changed the file after this store last read or wrote it: the next change is applied to
// what that writer left, never written over it unseen.
struct OtherWriter
{
    const char* name;
    // A plain function pointer, so the writers in the table must be lambdas without captures.
    void (*write)(const QString& path, const QByteArray& bytes);
};

// The file keeps its inode, so a store that looked only for a replaced file would miss this write.
// The content is on disk when the function returns, because QFile closes itself on leaving scope.
void writeInPlace(const QString& path, const QByteArray& bytes)
{
    QFile file(path); // as cp does: the same file, truncated and written again
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void PrintTo(const OtherWriter& writer, std::ostream* out) { *out << writer.name; }

class OtherWriterTest : public LocalStoreTest, public ::testing::WithParamInterface<OtherWriter>
{
};

TEST_P(OtherWriterTest, AChangeAppliesToWhatTheOtherWriterLeft)
{
    writeFile(QByteArrayLiteral(R"({"a": 1})"));
    // This makes the store hold a document with "a" and "mine", which is out of date once the
    // other writer has run.
    wait(store.updateDocument([](Json& d) { d["mine"] = 1; }));
    // The other writer's document has the same length as ours: only one member's name differs.
    QByteArray theirs = fileBytes();
    theirs.replace("\"a\"", "\"t\"");
    GetParam().write(filePath(), theirs);

    wait(store.updateDocument([](Json& d) { d["mine"] = 2; }));
    const Json written = Json::parse(fileBytes().toStdString());
    // A change applied to the remembered document would bring "a" back and lose "t".
    EXPECT_EQ(written, (Json{{"t", 1}, {"mine", 2}})) << written.dump();
    EXPECT_EQ(*wait(store.readDocument()), written);
}

// Each writer leaves a different trace: the first changes the size, the second only the file
// times, the third puts another file of the same size under the name. A comparison of fewer
// attributes would miss one of them.
INSTANTIATE_TEST_SUITE_P(
    Writers, OtherWriterTest,
    ::testing::Values(
        OtherWriter{"copiedOverInPlace",
                    [](const QString& path, const QByteArray& bytes) { writeInPlace(path, bytes + '\n'); }},
        OtherWriter{
            "sameSizeInPlaceLater",
            [](const QString& path, const QByteArray& bytes) {
                writeInPlace(path, bytes);
                struct stat info
                {
                };
                ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
                // The access time stays and the modification time moves 2 seconds ahead, so it
                // differs even where the clock or the file system counts coarsely.
                const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 2, info.st_mtim.tv_nsec}};
                ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
            }},
        OtherWriter{"renamedOver",
                    [](const QString& path, const QByteArray& bytes) {
                        // The intermediate file lies in the same directory, because rename()
                        // cannot cross file systems.
                        writeInPlace(path + QStringLiteral(".theirs"), bytes);
                        ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".theirs")).constData(),
                                           QFile::encodeName(path).constData()),
                                  0);
                    }}),
    [](const ::testing::TestParamInfo<OtherWriter>& info) { return std::string(info.param.name); });

// A store file that is not a regular file is refused at once, before a byte of it is read: a pipe would
// wait for a writer forever, a device such as /dev/zero never ends.
TEST_F(LocalStoreTest, AStoreThatIsNotARegularFileIsRefusedAtOnce)
{
    QDir().mkpath(QFileInfo(filePath()).absolutePath());
    const QByteArray name = QFile::encodeName(filePath());
    // A pipe, a link to an endless device and a directory take turns under the store's name. The
    // link shows that its target is what gets judged.
    for (const auto& make : std::initializer_list<std::function<int()>>{
             [&name] { return ::mkfifo(name.constData(), 0600); },
             [&name] { return ::symlink("/dev/zero", name.constData()); },
             [&name] { return ::mkdir(name.constData(), 0700); }}) {
        ASSERT_EQ(make(), 0);
        // Both modes are tried, each with a new store, so neither result can come from what an
        // earlier one had loaded.
        for (const bool writable : {false, true}) {
            LocalStore special(LocalStore::StoreFile{filePath()}, nullptr);
            special.setWritable(writable);
            try {
                wait(special.readDocument());
                ADD_FAILURE() << "read";
            } catch (const StateError& e) {
                EXPECT_TRUE(e.message().contains(QStringLiteral("不是普通文件"))) << e.what();
            }
        }
        // Clears the name for the next kind. Removing a link deletes the link, not the device; a
        // directory cannot be removed as a file and needs rmdir.
        ASSERT_TRUE(QFile::remove(filePath()) || QDir().rmdir(filePath()));
    }
}

// All three requests are made before the first wait, so their order rests on the store. 1 * 10 + 2
// gives 12; if the second ran first, it would find no number and fail. The read sees both changes
// because it was requested after them.
TEST_F(LocalStoreTest, ChangesApplyInRequestOrder)
{
    auto first = store.updateDocument([](Json& d) { d["n"] = 1; });
    auto second = store.updateDocument([](Json& d) { d["n"] = d["n"].get<int>() * 10 + 2; });
    auto read = store.readDocument();
    wait(std::move(first));
    wait(std::move(second));
    EXPECT_EQ((*wait(std::move(read)))["n"], 12);
}

// Members the program does not know survive, and a changed member keeps its place: "b" stays
// second although it was set last. The exact text also fixes the two-space indent, Chinese written
// unescaped, and empty objects and lists on one line.
TEST_F(LocalStoreTest, WritesIndentedUnescapedAndKeepsUnknownKeys)
{
    writeFile(QByteArrayLiteral("{\"someone_elses_key\": {\"deep\": [1, 2]}, \"b\": 1}"));
    wait(store.updateDocument([](Json& d) {
        d["name"] = "张三";
        d["empty"] = Json::object();
        d["list"] = Json::array();
    }));
    wait(store.updateDocument([](Json& d) { d["b"] = 2; }));
    EXPECT_EQ(QString::fromUtf8(fileBytes()),
              QStringLiteral("{\n  \"someone_elses_key\": {\n    \"deep\": [\n      1,\n"
                             "      2\n    ]\n  },\n  \"b\": 2,\n  \"name\": \"张三\",\n"
                             "  \"empty\": {},\n  \"list\": []\n}"));
    EXPECT_FALSE(QFileInfo::exists(filePath() + QStringLiteral(".tmp")));
    EXPECT_EQ(fileMode(filePath()), 0600u);
}

// The wider mode 0644 is not carried over: a rewrite ends with 0600 whatever the file had before.
TEST_F(LocalStoreTest, RewrittenFileBecomesOwnerOnly)
{
    writeFile(QByteArrayLiteral("{}"));
    ::chmod(filePath().toLocal8Bit().constData(), 0644);
    wait(store.updateDocument([](Json& d) { d["a"] = 1; }));
    EXPECT_EQ(fileMode(filePath()), 0600u);
}

// The callback edits first and then throws, so its edit must vanish. The document handed out
// earlier must keep its value as well, since readers may hold it for as long as they like.
TEST_F(LocalStoreTest, ChangeEditsACopy)
{
    wait(store.updateDocument([](Json& d) { d["nested"] = Json{{"a", 1}}; }));
    const auto before = wait(store.readDocument());
    EXPECT_THROW(wait(store.updateDocument([](Json& d) {
                     d["nested"]["a"] = 2;
                     throw StateError(QStringLiteral("no"));
                 })),
                 StateError);
    EXPECT_EQ((*before)["nested"]["a"], 1);
    EXPECT_EQ((*wait(store.readDocument()))["nested"]["a"], 1);
}

TEST_F(LocalStoreTest, FailedWriteKeepsDocumentAndFileAndDoesNotBlock)
{
    wait(store.updateDocument([](Json& d) { d["a"] = 1; }));
    const QByteArray before = fileBytes();
    {
        // The limit lasts for this block; the update further down needs to write again.
        const FileSizeLimit diskFull(2); // even for root
        EXPECT_THROW(wait(store.updateDocument([](Json& d) { d["a"] = 2; })), StateError);
    }
    // Memory must not run ahead of the disk: the refused value 2 may appear in neither.
    EXPECT_EQ((*wait(store.readDocument()))["a"], 1);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(QDir(QFileInfo(filePath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("tessaro_storage.json")}); // no temporary file left
    // One failed write does not stop later ones, and this change builds on a = 1, the last value
    // that was saved.
    wait(store.updateDocument([](Json& d) { d["b"] = 3; }));
    const Json now = *wait(store.readDocument());
    EXPECT_EQ(now["a"], 1);
    EXPECT_EQ(now["b"], 3);
    EXPECT_EQ(Json::parse(fileBytes().toStdString()), now);
}

// The leftover is longer than the new document, so writing over it without truncating would leave
// garbage after the JSON and the parse below would fail. Afterwards the temporary name is gone.
TEST_F(LocalStoreTest, LeftoverTemporaryFileIsReplaced)
{
    writeFile(QByteArrayLiteral("{}"));
    QFile leftover(filePath() + QStringLiteral(".tmp"));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("garbage that is longer than the document");
    leftover.close();
    wait(store.updateDocument([](Json& d) { d["a"] = 1; }));
    EXPECT_EQ(Json::parse(fileBytes().toStdString())["a"], 1);
    EXPECT_FALSE(leftover.exists());
}

TEST(LocalStoreMigration, RunsOnLoadAndWritesWhenItReportsAChange)
{
    QTemporaryDir dir;
    int runs = 0;
    // The callback's result tells the store whether to save: true means the document was changed.
    // The test for "migrated" lets it run again on its own output without effect.
    LocalStore store(LocalStore::fixedDirectory(dir.path()), [&runs](StoreDocument& d) {
        ++runs;
        if (d.contains("migrated")) return false;
        d["migrated"] = true;
        return true;
    });
    EXPECT_EQ((*wait(store.readDocument()))["migrated"], true);
    // The second read uses the document already loaded, so the count below stays at 1.
    wait(store.readDocument());
    EXPECT_EQ(runs, 1); // loaded once
    QFile file(dir.path() + QStringLiteral("/tessaro/tessaro_storage.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(file.readAll().toStdString())["migrated"], true);
}

// The file holds "{}" and the migration makes it longer than the limit allows, so saving fails.
// The load must then fail too, as the caller would otherwise work with a document that is not on
// disk. The same store loads and migrates again once writing is possible.
TEST(LocalStoreMigration, AFailedMigrationWriteFailsTheLoad)
{
    QTemporaryDir dir;
    LocalStore store(LocalStore::fixedDirectory(dir.path()), [](StoreDocument& d) {
        d["migrated"] = true;
        return true;
    });
    QDir().mkpath(dir.path() + QStringLiteral("/tessaro"));
    QFile file(dir.path() + QStringLiteral("/tessaro/tessaro_storage.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
    file.close();
    {
        const FileSizeLimit diskFull(2);
        EXPECT_THROW(wait(store.readDocument()), StateError);
    }
    EXPECT_EQ((*wait(store.readDocument()))["migrated"], true);
}

// A missing directory does not fail construction, and the path is simply absent; the error arrives
// with the first read.
TEST(LocalStoreLocation, NoDirectoryFails)
{
    LocalStore store([] { return std::optional<QString>(); }, nullptr);
    EXPECT_FALSE(store.filePath().has_value());
    try {
        wait(store.readDocument());
        FAIL() << "no failure";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unable to get application support directory"));
    }
}

// A given file path is taken as it is, with no folder or file name added. The missing parents "a"
// and "b" are created, and the file gets the owner-only mode here too.
TEST(LocalStoreLocation, StoreFileIsUsedExactly)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/a/b/my vault.json");
    LocalStore store(LocalStore::StoreFile{path}, nullptr);
    EXPECT_EQ(store.filePath(), path);
    wait(store.updateDocument([](Json& d) { d["a"] = 1; }));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(fileMode(path), 0600u);
}

} // namespace
