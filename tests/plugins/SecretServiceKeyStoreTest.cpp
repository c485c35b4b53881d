// The Secret Service key store against a real gnome-keyring-daemon on a private session bus, with no keyring
// at all, and with a keyring that never answers. GDBus keeps one session bus per process, so each suite runs
// in a process of its own (ctest runs one per suite, see CMakeLists.txt).
#include "app/common/ApplicationId.h"
#include "app/platform/KeyStore.h"
#include "tests/search/PrivateBus.h"
#include "tests/support/Await.h"

#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using namespace quillo;
using namespace quillo::test;
using Status = KeyStore::Status;

namespace {

const QString kStoreKey = QStringLiteral("/home/someone/.local/share/quillo/tessaro/tessaro_storage.json");

// One private bus (and what runs on it) for the whole process; the environment points GDBus at it before
// anything connects.
struct Session
{
    QTemporaryDir home;
    std::unique_ptr<PrivateBus> bus;
    QProcess keyring;

    bool start()
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
        bus = std::make_unique<PrivateBus>();
        if (!bus->isRunning()) return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
        return true;
    }

    ~Session()
    {
        if (keyring.state() != QProcess::NotRunning) {
            keyring.terminate();
            if (!keyring.waitForFinished(3000)) keyring.kill();
            keyring.waitForFinished(3000);
        }
    }
};

std::unique_ptr<KeyStore> loadKeyStore(std::chrono::milliseconds timeout)
{
    QString error;
    std::unique_ptr<KeyStore> store = loadSecretServiceKeyStore(timeout, &error);
    EXPECT_TRUE(store) << error.toStdString();
    return store;
}

crypto::SecretBytes bytes(const char* text) { return crypto::SecretBytes(text, std::strlen(text)); }

// ---- A real Secret Service ----

class RealKeyringTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        session = new Session;
        if (!session->start()) return;
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (daemon.isEmpty()) return;
        session->keyring.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        session->keyring.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                        QStringLiteral("--components=secrets")});
        if (!session->keyring.waitForStarted(5000)) return;
        // The login keyring's password, on standard input as --unlock reads it.
        session->keyring.write("test keyring password");
        session->keyring.closeWriteChannel();
        QDBusConnection probe = session->bus->connect(QStringLiteral("probe"));
        ready = waitUntil(
            [&] {
                return probe.interface()
                    ->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))
                    .value();
            },
            10000);
    }
    static void TearDownTestSuite()
    {
        delete session;
        session = nullptr;
    }
    void SetUp() override
    {
        if (!ready) GTEST_SKIP() << "no gnome-keyring-daemon or dbus-daemon";
    }

    static inline Session* session = nullptr;
    static inline bool ready = false;
};

TEST_F(RealKeyringTest, PutGetRemove)
{
    const std::unique_ptr<KeyStore> store = loadKeyStore(kKeyStoreTimeout);
    ASSERT_TRUE(store);
    EXPECT_EQ(wait(store->get(kStoreKey)).status, Status::notFound);

    const crypto::SecretBytes key = crypto::randomSecret(32);
    const KeyStore::Result put = wait(store->put(kStoreKey, vaultKeyLabel(), key.copy()));
    ASSERT_EQ(put.status, Status::ok) << put.reason.toStdString();
    KeyStore::Result got = wait(store->get(kStoreKey));
    ASSERT_EQ(got.status, Status::ok) << got.reason.toStdString();
    EXPECT_TRUE(got.secret == key);
    // Another store file is another item.
    EXPECT_EQ(wait(store->get(kStoreKey + QStringLiteral(".other"))).status, Status::notFound);

    // Found by an independent client under the application id, with the label a user recognises.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
    if (!tool.isEmpty()) {
        QProcess search;
        search.start(tool, {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("application"),
                            applicationId()});
        ASSERT_TRUE(search.waitForFinished(10000));
        const QString listed =
            QString::fromUtf8(search.readAllStandardOutput() + search.readAllStandardError());
        EXPECT_TRUE(listed.contains(QStringLiteral("label = ") + vaultKeyLabel())) << listed.toStdString();
        EXPECT_TRUE(listed.contains(kStoreKey)) << listed.toStdString();
    }

    EXPECT_EQ(wait(store->remove(kStoreKey)).status, Status::ok);
    EXPECT_EQ(wait(store->get(kStoreKey)).status, Status::notFound);
    EXPECT_EQ(wait(store->remove(kStoreKey)).status, Status::notFound);
}

// ---- No Secret Service on the bus ----

class AbsentKeyringTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        session = new Session;
        ready = session->start();
    }
    static void TearDownTestSuite()
    {
        delete session;
        session = nullptr;
    }
    void SetUp() override
    {
        if (!ready) GTEST_SKIP() << "no dbus-daemon";
    }
    static inline Session* session = nullptr;
    static inline bool ready = false;
};

TEST_F(AbsentKeyringTest, EveryCallIsUnavailableWithAReason)
{
    const std::unique_ptr<KeyStore> store = loadKeyStore(std::chrono::milliseconds(3000));
    ASSERT_TRUE(store);
    const KeyStore::Result got = wait(store->get(kStoreKey));
    EXPECT_EQ(got.status, Status::unavailable);
    EXPECT_FALSE(got.reason.isEmpty());
    EXPECT_FALSE(got.reason.contains(QStringLiteral("没有响应"))) << "it failed at once, not by the time-out";
    EXPECT_EQ(wait(store->put(kStoreKey, vaultKeyLabel(), bytes("k"))).status, Status::unavailable);
    EXPECT_EQ(wait(store->remove(kStoreKey)).status, Status::unavailable);
}

// ---- A Secret Service that never answers ----

// Takes every call to every path of the secrets name and never replies.
class Silent : public QDBusVirtualObject
{
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        ++calls;
        Q_UNUSED(message);
        return true;
    }
    std::atomic<int> calls = 0;
};

class SilentKeyringTest : public AbsentKeyringTest
{
protected:
    static void SetUpTestSuite()
    {
        AbsentKeyringTest::SetUpTestSuite();
        if (!ready) return;
        silent = new Silent;
        QDBusConnection connection = session->bus->connect(QStringLiteral("silent"));
        ready = connection.registerService(QStringLiteral("org.freedesktop.secrets")) &&
                connection.registerVirtualObject(QStringLiteral("/"), silent, QDBusConnection::SubPath);
    }
    static inline Silent* silent = nullptr;
};

TEST_F(SilentKeyringTest, ACallEndsAtTheTimeOutAndTheCallerKeepsRunning)
{
    // Long enough for the call to reach the bus on a loaded machine (checked below), short for a test.
    const std::unique_ptr<KeyStore> store = loadKeyStore(std::chrono::milliseconds(800));
    ASSERT_TRUE(store);
    // The caller's event loop keeps turning meanwhile: a timer of its own fires during the wait.
    bool tickedMeanwhile = false;
    QTimer::singleShot(50, [&] { tickedMeanwhile = true; });
    const KeyStore::Result got = wait(store->get(kStoreKey));
    EXPECT_EQ(got.status, Status::unavailable);
    EXPECT_TRUE(got.reason.contains(QStringLiteral("没有响应"))) << got.reason.toStdString();
    EXPECT_TRUE(tickedMeanwhile);
    EXPECT_GT(silent->calls.load(), 0) << "the call never reached the silent service";
}

} // namespace
