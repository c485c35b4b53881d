#pragma once

#include "app/platform/KeyStore.h"

#include <QCoroTimer>
#include <QHash>
#include <QTimer>

#include <chrono>
#include <memory>

namespace quillo::test {

// A keyring in memory: answers at once, refuses, or answers "unavailable" only after `delay` (a keyring that
// never answers, as the real key store's time-out ends it). Counts the calls. The state is shared, so a test
// keeps a handle while the app owns the store it made.
class FakeKeyStore : public KeyStore
{
public:
    enum class Mode { answer, refuse, silent };
    struct State
    {
        QHash<QString, QByteArray> secrets;
        Mode mode = Mode::answer;
        std::chrono::milliseconds delay{300};
        int gets = 0;
        int puts = 0;
        int removes = 0;
    };

    explicit FakeKeyStore(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    QCoro::Task<Result> get(QString key) override
    {
        const std::shared_ptr<State> state = m_state;
        ++state->gets;
        if (std::optional<Result> refused = co_await refusal(state)) co_return std::move(*refused);
        Result result;
        if (!state->secrets.contains(key)) {
            result.status = Status::notFound;
            co_return result;
        }
        const QByteArray& bytes = state->secrets[key];
        result.status = Status::ok;
        result.secret = crypto::SecretBytes(bytes.constData(), size_t(bytes.size()));
        co_return result;
    }
    QCoro::Task<Result> put(QString key, QString, crypto::SecretBytes secret) override
    {
        const std::shared_ptr<State> state = m_state;
        ++state->puts;
        if (std::optional<Result> refused = co_await refusal(state)) co_return std::move(*refused);
        state->secrets.insert(
            key, QByteArray(reinterpret_cast<const char*>(secret.data()), qsizetype(secret.size())));
        Result result;
        result.status = Status::ok;
        co_return result;
    }
    QCoro::Task<Result> remove(QString key) override
    {
        const std::shared_ptr<State> state = m_state;
        ++state->removes;
        if (std::optional<Result> refused = co_await refusal(state)) co_return std::move(*refused);
        Result result;
        result.status = state->secrets.remove(key) ? Status::ok : Status::notFound;
        co_return result;
    }

    // A factory for VaultProtection over the shared state.
    static std::function<std::unique_ptr<KeyStore>(QString*)> factory(std::shared_ptr<State> state)
    {
        return
            [state](QString*) -> std::unique_ptr<KeyStore> { return std::make_unique<FakeKeyStore>(state); };
    }

private:
    static QCoro::Task<std::optional<Result>> refusal(std::shared_ptr<State> state)
    {
        if (state->mode == Mode::answer) co_return std::nullopt;
        Result result;
        result.status = Status::unavailable;
        if (state->mode == Mode::silent) {
            co_await QCoro::sleepFor(state->delay);
            result.reason = QStringLiteral("系统密钥环没有及时回应。");
        } else {
            result.reason = QStringLiteral("系统密钥环已锁定。");
        }
        co_return result;
    }

    std::shared_ptr<State> m_state;
};

} // namespace quillo::test
