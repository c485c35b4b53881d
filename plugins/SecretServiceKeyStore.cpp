// The keyring through the freedesktop Secret Service (GNOME Keyring, KWallet's Secret Service, KeePassXC),
// with libsecret. Loaded as the module libquillo_keyring.so (KeyStoreLoader.cpp), so that GLib, GDBus and
// libsecret are mapped only once a sealed store asks for its keyring.
//
// libsecret's calls block until the service answers, and a locked collection can wait on an unlock prompt
// nobody sees: each call runs on a thread of its own with a GCancellable, and the caller waits for its
// end or the time-out, whichever comes first. At the time-out the call is cancelled and abandoned (the
// thread ends on its own once libsecret returns); the caller has its answer already.
#include "app/common/ApplicationId.h"
#include "app/platform/KeyStore.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <functional>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace quillo {

namespace {

const SecretSchema* vaultKeySchema()
{
    // The schema's name is not matched (SECRET_SCHEMA_DONT_MATCH_NAME): the two attributes find the item,
    // also one stored by secret-tool by hand.
    static const SecretSchema schema = {"app.quillo.Quillo.VaultKey",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SecretSchemaAttributeType(0)}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

using Result = KeyStore::Result;
using Status = KeyStore::Status;

Result unavailable(const QString& reason)
{
    Result result;
    result.status = Status::unavailable;
    result.reason = reason;
    return result;
}

Result fromError(GError* error, const char* what)
{
    const QString detail = QString::fromUtf8(error->message);
    g_error_free(error);
    return unavailable(QStringLiteral("系统密钥环%1失败：%2").arg(QString::fromUtf8(what), detail));
}

// One call on its own thread: the first of its end and the time-out settles it.
struct PendingCall
{
    std::mutex mutex;
    bool settled = false;
    Result result;
    QPromise<void> done;
    GCancellable* cancellable = g_cancellable_new();

    ~PendingCall() { g_object_unref(cancellable); }

    void settle(Result outcome)
    {
        const std::lock_guard guard(mutex);
        if (settled) return;
        settled = true;
        result = std::move(outcome);
        done.finish();
    }
};

class SecretServiceKeyStore : public KeyStore
{
public:
    explicit SecretServiceKeyStore(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    QCoro::Task<Result> get(QString key) override
    {
        const QByteArray store = key.toUtf8();
        std::function<Result(GCancellable*)> call = [store](GCancellable* cancellable) {
            GError* error = nullptr;
            gchar* text = secret_password_lookup_nonpageable_sync(
                vaultKeySchema(), cancellable, &error, "application", applicationIdUtf8().constData(),
                "store", store.constData(), nullptr);
            if (error) return fromError(error, "读取");
            Result result;
            if (!text) {
                result.status = Status::notFound;
                return result;
            }
            std::optional<crypto::SecretBytes> secret = crypto::fromBase64(text);
            secret_password_free(text); // wipes
            if (!secret) return unavailable(QStringLiteral("系统密钥环中的保险库密钥已损坏。"));
            result.status = Status::ok;
            result.secret = std::move(*secret);
            return result;
        };
        co_return co_await run(std::move(call));
    }

    QCoro::Task<Result> put(QString key, QString label, crypto::SecretBytes secret) override
    {
        const QByteArray store = key.toUtf8();
        const QByteArray name = label.toUtf8();
        auto text = std::make_shared<crypto::SecretBytes>(crypto::toBase64(secret));
        std::function<Result(GCancellable*)> call = [store, name, text](GCancellable* cancellable) {
            GError* error = nullptr;
            const gboolean stored = secret_password_store_sync(
                vaultKeySchema(), SECRET_COLLECTION_DEFAULT, name.constData(),
                reinterpret_cast<const char*>(text->data()), cancellable, &error, "application",
                applicationIdUtf8().constData(), "store", store.constData(), nullptr);
            if (error) return fromError(error, "保存");
            if (!stored) return unavailable(QStringLiteral("系统密钥环没有保存保险库密钥。"));
            Result result;
            result.status = Status::ok;
            return result;
        };
        co_return co_await run(std::move(call));
    }

    QCoro::Task<Result> remove(QString key) override
    {
        const QByteArray store = key.toUtf8();
        std::function<Result(GCancellable*)> call = [store](GCancellable* cancellable) {
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_sync(
                vaultKeySchema(), cancellable, &error, "application", applicationIdUtf8().constData(),
                "store", store.constData(), nullptr);
            if (error) return fromError(error, "删除");
            Result result;
            result.status = removed ? Status::ok : Status::notFound;
            return result;
        };
        co_return co_await run(std::move(call));
    }

private:
    static QByteArray applicationIdUtf8() { return applicationId().toUtf8(); }

    QCoro::Task<Result> run(std::function<Result(GCancellable*)> call)
    {
        auto pending = std::make_shared<PendingCall>();
        pending->done.start();
        QFuture<void> finished = pending->done.future();
        std::thread([pending, call = std::move(call)] {
            pending->settle(call(pending->cancellable));
        }).detach();
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count();
        QTimer::singleShot(m_timeout, [pending, seconds] {
            g_cancellable_cancel(pending->cancellable);
            pending->settle(unavailable(QStringLiteral("系统密钥环在 %1 秒内没有响应。").arg(seconds)));
        });
        co_await finished;
        const std::lock_guard guard(pending->mutex);
        co_return std::move(pending->result);
    }

    std::chrono::milliseconds m_timeout;
};

} // namespace

} // namespace quillo

extern "C" __attribute__((visibility("default"))) quillo::KeyStore*
quillo_create_secret_service_key_store(long long timeoutMilliseconds)
{
    return new quillo::SecretServiceKeyStore(std::chrono::milliseconds(timeoutMilliseconds));
}
