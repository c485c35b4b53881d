// quillo-cli on a sealed store, through the built programs: each password source, the clear refusal without
// one, a wrong password, the password change and turning the protection off again. No keyring here: the
// session bus is taken out of the environment (tests/plugins covers the keyring).
#include "app/vault/SealedEnvelope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// RFC 6238's SHA-1 seed: at 59 s its 6-digit code is 287082.
const QByteArray kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The program prints the six digits in two groups of three, hence the space.
const QString kCodeAt59 = QStringLiteral("287 082");

struct Result
{
    int status = -1;
    QString out;
    QString err;
};

class SealedStoreCliTest : public ::testing::Test
{
protected:
    QString storePath() const { return dir.path() + QStringLiteral("/vault.json"); }
    // Writes exactly these bytes, so each test decides how its password file ends. The file is
    // flushed and closed when out goes out of scope, before the path is handed to the program.
    QString file(const QString& name, const QByteArray& content) const
    {
        const QString path = dir.path() + u'/' + name;
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(content);
        return path;
    }
    // Empty when the file cannot be opened, so a check that something is absent from these bytes
    // proves little without a check such as looksSealed beside it.
    QByteArray storeBytes() const
    {
        QFile in(storePath());
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), dir.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/xdg"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // D-Bus clients can also find the bus as the socket named bus in this directory, so
        // removing the address alone would not be enough.
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        return environment;
    }

    Result finish(QProcess& process) const
    {
        EXPECT_TRUE(process.waitForFinished(60000));
        Result result;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // Standard input is always a pipe that ends after input, even when input is empty. The program
    // therefore sees no terminal here and cannot wait for typing.
    Result run(const QStringList& arguments, const QByteArray& input = QByteArray()) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(QUILLO_CLI_PATH),
                      QStringList{QStringLiteral("--store"), storePath()} + arguments);
        process.write(input);
        process.closeWriteChannel();
        return finish(process);
    }

    QTemporaryDir dir;
};

TEST_F(SealedStoreCliTest, EveryPasswordSourceOpensASealedStore)
{
    ASSERT_EQ(run({QStringLiteral("add"), QStringLiteral("otpauth://totp/Acme:alice?issuer=Acme&secret=") +
                                              QString::fromLatin1(kSecret)})
                  .status,
              0);
    const QString password = file(QStringLiteral("pw"), "first password\n");
    // Differs from the right password in its last letter only, with the same length.
    const QString wrong = file(QStringLiteral("wrong"), "first passwore\n");

    // The store is still plain here, so the password from the file becomes the one that seals it.
    const Result on =
        run({QStringLiteral("--password-file"), password, QStringLiteral("protect"), QStringLiteral("on")});
    ASSERT_EQ(on.status, 0) << on.err.toStdString();
    EXPECT_TRUE(quillo::looksSealed(storeBytes().toStdString()));
    EXPECT_FALSE(storeBytes().contains(kSecret));
    EXPECT_EQ(run({QStringLiteral("protect"), QStringLiteral("status")}).out.trimmed(),
              QStringLiteral("已加密"));

    // Without a source: a clear refusal naming each one, before any derivation.
    const Result none = run({QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.contains(QStringLiteral("--password-file")) &&
                none.err.contains(QStringLiteral("--password-fd")) &&
                none.err.contains(QStringLiteral("终端")))
        << none.err.toStdString();
    EXPECT_FALSE(none.out.contains(kCodeAt59));

    const Result refused = run({QStringLiteral("--password-file"), wrong, QStringLiteral("code"),
                                QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("密码不正确"))) << refused.err.toStdString();

    // --at 59 fixes the clock to the published test time, so the expected code does not depend on
    // when the test runs.
    const Result fromFile = run({QStringLiteral("--password-file"), password, QStringLiteral("code"),
                                 QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err.toStdString();
    EXPECT_TRUE(fromFile.out.contains(kCodeAt59)) << fromFile.out.toStdString();

    // Descriptor 0 is standard input, so the bytes passed as run's second argument are the
    // password.
    const Result fromFd = run({QStringLiteral("--password-fd"), QStringLiteral("0"), QStringLiteral("code"),
                               QStringLiteral("--at"), QStringLiteral("59")},
                              "first password\n");
    EXPECT_EQ(fromFd.status, 0) << fromFd.err.toStdString();
    EXPECT_TRUE(fromFd.out.contains(kCodeAt59));
}

// A terminal: script(1) gives the program a pseudo-terminal as standard input; what is typed is not echoed.
TEST_F(SealedStoreCliTest, ATerminalIsAskedWithoutEcho)
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty()) GTEST_SKIP() << "script(1) is not installed";
    ASSERT_EQ(run({QStringLiteral("add"),
                   QStringLiteral("otpauth://totp/Acme:alice?secret=") + QString::fromLatin1(kSecret)})
                  .status,
              0);
    // Nothing else is asked for: on a plain store the new password alone is enough to seal it.
    ASSERT_EQ(run({QStringLiteral("protect"), QStringLiteral("on"), QStringLiteral("--new-password-fd"),
                   QStringLiteral("0")},
                  "terminal password\n")
                  .status,
              0);

    // Not run(), which closes standard input at once: here the password may be sent only after the
    // prompt has appeared.
    QProcess process;
    process.setProcessEnvironment(environment());
    // script hands this line to a shell, so the two paths are quoted against spaces.
    const QString command =
        QStringLiteral("'%1' --store '%2' code --at 59").arg(QStringLiteral(QUILLO_CLI_PATH), storePath());
    // -e makes script end with the program's own exit status, which the check on result.status
    // relies on; -q drops its start and end messages, and /dev/null takes the recording.
    process.start(script, {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    ASSERT_TRUE(process.waitForStarted());
    // Typed once the prompt is there, as a person would.
    QByteArray seen;
    // The prompt can arrive in pieces, so the output is gathered until it holds the whole text.
    // Ten seconds without output end the loop, and the later checks then decide.
    while (!seen.contains("保险库密码") && process.waitForReadyRead(10000))
        seen += process.readAllStandardOutput();
    // Sent before the program has turned echo off, the text would be echoed by the terminal and
    // the last check would fail.
    process.write("terminal password\n");
    const Result result = finish(process);
    // The loop has already taken the first part of the output, and finish() returns only the rest.
    seen += result.out.toUtf8();
    EXPECT_EQ(result.status, 0) << seen.toStdString();
    EXPECT_TRUE(seen.contains(kCodeAt59.toUtf8())) << seen.toStdString();
    // A pseudo-terminal carries output, errors and echo in one stream, so seen covers all three.
    EXPECT_FALSE(seen.contains("terminal password")) << "the password was echoed";
}

TEST_F(SealedStoreCliTest, PasswordChangeAndTurningItOff)
{
    ASSERT_EQ(run({QStringLiteral("add"),
                   QStringLiteral("otpauth://totp/Acme:alice?secret=") + QString::fromLatin1(kSecret)})
                  .status,
              0);
    const QString first = file(QStringLiteral("first"), "first password");
    // A Windows line end after the password, where the first file has none at all.
    const QString second = file(QStringLiteral("second"), "second password\r\n");
    ASSERT_EQ(run({QStringLiteral("--password-file"), first, QStringLiteral("protect"), QStringLiteral("on")})
                  .status,
              0);
    // Too short a new password is refused and changes nothing.
    const QByteArray sealed = storeBytes();
    const Result shortOne =
        run({QStringLiteral("--password-file"), first, QStringLiteral("protect"),
             QStringLiteral("change-password"), QStringLiteral("--new-password-fd"), QStringLiteral("0")},
            "short\n");
    EXPECT_EQ(shortOne.status, 1);
    EXPECT_EQ(storeBytes(), sealed);

    const Result changed =
        run({QStringLiteral("--password-file"), first, QStringLiteral("protect"),
             QStringLiteral("change-password"), QStringLiteral("--new-password-file"), second});
    ASSERT_EQ(changed.status, 0) << changed.err.toStdString();
    EXPECT_EQ(run({QStringLiteral("--password-file"), first, QStringLiteral("list")}).status, 1);
    EXPECT_EQ(run({QStringLiteral("--password-file"), second, QStringLiteral("list")}).status, 0);

    // Turning the protection off takes the current password, not the one replaced above.
    EXPECT_EQ(
        run({QStringLiteral("--password-file"), first, QStringLiteral("protect"), QStringLiteral("off")})
            .status,
        1);
    const Result off =
        run({QStringLiteral("--password-file"), second, QStringLiteral("protect"), QStringLiteral("off")});
    ASSERT_EQ(off.status, 0) << off.err.toStdString();
    EXPECT_FALSE(quillo::looksSealed(storeBytes().toStdString()));
    // The secret is back in the file as readable text, so the next command needs no password.
    EXPECT_TRUE(storeBytes().contains(kSecret));
    const Result plain = run({QStringLiteral("code"), QStringLiteral("--at"), QStringLiteral("59")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out.contains(kCodeAt59));
}

} // namespace
