/*
 * Exercises calls between two MethodChannel objects that share one BinaryMessenger and one channel
 * name, with host answering and app calling. A call travels as encoded bytes, the messenger
 * delivers it later from the event loop, and the handler answers through its MethodResult. The
 * reply then comes back to the awaiting caller as a value or as an exception. run() drives a task
 * to its end and keeps either one in an outcome, so the tests inspect errors instead of catching
 * them.
 */
#include "embedding/MethodChannel.h"

#include "embedding/ChannelErrors.h"
#include "tests/support/Await.h"
#include "tests/support/TestText.h"

#include <QThread>

#include <gtest/gtest.h>
#include <thread>

using namespace quillo;
using quillo::test::run;
using quillo::test::str;

namespace {

const QString kChannel = QStringLiteral("test/channel");

class MethodChannelTest : public ::testing::Test
{
protected:
    // Must stay above the channels: members are built in this order and destroyed in reverse, so
    // the messenger is there for as long as the channels that refer to it.
    BinaryMessenger messenger;
    MethodChannel host{messenger, kChannel};
    MethodChannel app{messenger, kChannel};
};

TEST_F(MethodChannelTest, CallAndResultCrossByValue)
{
    QString seenMethod;
    EncodableValue seenArguments;
    // The handler writes to locals by reference, which holds because run() comes back only once
    // the call has been answered.
    host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        seenMethod = call.method;
        seenArguments = call.arguments;
        result.success(EncodableValue(EncodableMap{{EncodableValue(str(u"echo")), call.arguments}}));
    });
    // Text outside ASCII and 2^40, which needs more than 32 bits, show that neither is narrowed on
    // the way there or back.
    const EncodableValue args(EncodableList{EncodableValue(str(u"路径")), EncodableValue(qint64{1} << 40)});
    const auto outcome = run(app.invokeMethod(str(u"collect"), args));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(seenMethod, str(u"collect"));
    EXPECT_TRUE(seenArguments == args);
    // Asserted, not expected, because the next line dereferences the pointer.
    ASSERT_NE(outcome.value->find(EncodableValue(str(u"echo"))), nullptr);
    EXPECT_TRUE(*outcome.value->find(EncodableValue(str(u"echo"))) == args);
}

TEST_F(MethodChannelTest, ErrorAnswerRaisesPlatformException)
{
    host.setMethodCallHandler([](const MethodCall&, MethodResult result) {
        result.error(str(u"invalid-argument"), str(u"Image path is required."), EncodableValue(true));
    });
    const auto outcome = run(app.invokeMethod(str(u"analyzeQrImage")));
    const auto error = outcome.errorAs<PlatformException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), str(u"invalid-argument"));
    EXPECT_EQ(error->message(), str(u"Image path is required."));
    EXPECT_TRUE(error->details() == EncodableValue(true));
}

struct NotImplementedCase
{
    // Also becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    // Brings the host channel into the state under test before the call is made.
    std::function<void(MethodChannel&)> install;
};

void PrintTo(const NotImplementedCase& c, std::ostream* os) { *os << c.name; }

class NotImplemented : public ::testing::TestWithParam<NotImplementedCase>
{
};

TEST_P(NotImplemented, RaisesMethodNotImplemented)
{
    BinaryMessenger messenger;
    MethodChannel host(messenger, kChannel);
    MethodChannel app(messenger, kChannel);
    GetParam().install(host);
    const auto outcome = run(app.invokeMethod(str(u"Collect")));
    const auto error = outcome.errorAs<MethodNotImplemented>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->method(), str(u"Collect"));
    EXPECT_EQ(error->channel(), kChannel);
}

// The caller cannot tell these ways apart: each must end in the same exception, and none may leave
// it waiting.
INSTANTIATE_TEST_SUITE_P(
    Ways, NotImplemented,
    ::testing::Values(NotImplementedCase{"no_handler", [](MethodChannel&) {}},
                      NotImplementedCase{"handler_says_so",
                                         [](MethodChannel& c) {
                                             c.setMethodCallHandler([](const MethodCall&, MethodResult r) {
                                                 r.notImplemented();
                                             });
                                         }},
                      NotImplementedCase{"result_dropped_unanswered",
                                         [](MethodChannel& c) {
                                             // The handler returns without answering and the
                                             // result is destroyed. That has to count as an
                                             // answer, or the awaiting caller would never resume.
                                             c.setMethodCallHandler([](const MethodCall&, MethodResult) {});
                                         }},
                      NotImplementedCase{"handler_removed",
                                         [](MethodChannel& c) {
                                             // A handler that succeeds goes in first, so a removal
                                             // that did nothing would show up as a successful
                                             // call.
                                             c.setMethodCallHandler(
                                                 [](const MethodCall&, MethodResult r) { r.success(); });
                                             c.setMethodCallHandler({});
                                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MethodChannelTest, OnlyTheFirstAnswerCounts)
{
    std::optional<MethodResult> kept;
    host.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
        // The first answer wins. The three after it must be ignored without throwing, since an
        // exception here would leave the handler.
        result.success(EncodableValue(1));
        result.success(EncodableValue(2));
        result.error(str(u"late"));
        result.notImplemented();
        kept = result;
    });
    const auto first = run(app.invokeMethod(str(u"m")));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value->asInteger(), 1);
    ASSERT_TRUE(kept.has_value());
    // This is a copy of the result, yet it knows that the call was answered.
    EXPECT_TRUE(kept->answered());

    // A second call is answered on its own, unaffected by the first call's extra answers.
    host.setMethodCallHandler(
        [](const MethodCall&, MethodResult result) { result.success(EncodableValue(7)); });
    const auto second = run(app.invokeMethod(str(u"m")));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value->asInteger(), 7);
}

TEST_F(MethodChannelTest, HandlerThatThrowsAnswersAnError)
{
    // The exception must not escape into the event loop. It reaches the caller as a
    // PlatformException with the fixed code "error" and the text of what().
    host.setMethodCallHandler([](const MethodCall&, MethodResult) { throw std::runtime_error("boom"); });
    const auto error = run(app.invokeMethod(str(u"m"))).errorAs<PlatformException>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), str(u"error"));
    EXPECT_EQ(error->message(), str(u"boom"));
}

TEST_F(MethodChannelTest, HandlerRunsOnTheUiThreadAndAWorkerAnswerArrivesThere)
{
    QThread* handlerThread = nullptr;
    std::thread worker;
    host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        handlerThread = QThread::currentThread();
        // The arguments are copied into the thread because call is a reference that need not
        // outlive the handler, and the worker uses them 20 ms later. The result is copied as well,
        // which keeps the call open after the handler has returned.
        worker = std::thread([result, args = call.arguments] {
            QThread::msleep(20);
            result.success(args);
        });
    });

    QThread* resumedOn = nullptr;
    // The coroutine takes what it needs as parameters and captures nothing: captures live in the
    // lambda object, not in the coroutine's frame, and would dangle if the lambda went first.
    auto call = [](MethodChannel& channel, QThread** resumed) -> QCoro::Task<EncodableValue> {
        EncodableValue value = co_await channel.invokeMethod(QStringLiteral("slow"), EncodableValue(5));
        *resumed = QThread::currentThread();
        co_return value;
    };
    const auto outcome = run(call(app, &resumedOn));
    // Joined before the first ASSERT, which may leave the test early: destroying a thread that is
    // still joinable ends the program.
    worker.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->asInteger(), 5);
    // The test body runs on the UI thread, so it serves as the reference for both the handler and
    // the resumed caller, although the answer was given on the worker.
    EXPECT_EQ(handlerThread, QThread::currentThread());
    EXPECT_EQ(resumedOn, QThread::currentThread());
}

TEST_F(MethodChannelTest, SendNeverReentersTheCaller)
{
    bool handled = false;
    host.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
        handled = true;
        result.success();
    });
    std::optional<QByteArray> reply;
    bool replied = false;
    // Goes to the messenger directly, without a channel on the calling side, so that the moment of
    // delivery can be observed.
    messenger.send(kChannel, StandardMethodCodec::encodeMethodCall({str(u"m"), {}}),
                   [&](std::optional<QByteArray> r) {
                       reply = std::move(r);
                       replied = true;
                   });
    // Nothing may have run yet: delivery waits for the event loop, so a caller is never called
    // back from inside its own send().
    EXPECT_FALSE(handled);
    EXPECT_FALSE(replied);
    ASSERT_TRUE(quillo::test::waitUntil([&] { return replied; }));
    EXPECT_TRUE(handled);
    ASSERT_TRUE(reply.has_value());
    // success() without a value still sends a full success envelope, holding null.
    EXPECT_TRUE(StandardMethodCodec::decodeEnvelope(*reply).isNull());
}

TEST_F(MethodChannelTest, UndecodableCallIsAnsweredWithAnError)
{
    host.setMethodCallHandler([](const MethodCall&, MethodResult result) { result.success(); });
    std::optional<QByteArray> reply;
    bool replied = false;
    // 03 announces a 32-bit integer whose four bytes are absent, so no method name can be read.
    // The handler would answer success, so an error can come only from the decoding.
    messenger.send(kChannel, QByteArray::fromHex("03"), [&](std::optional<QByteArray> r) {
        reply = std::move(r);
        replied = true;
    });
    ASSERT_TRUE(quillo::test::waitUntil([&] { return replied; }));
    ASSERT_TRUE(reply.has_value());
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(*reply), PlatformException);
}

TEST(MethodChannel, ChannelMayGoAwayWhileACallIsInFlight)
{
    BinaryMessenger messenger;
    MethodChannel host(messenger, kChannel);
    host.setMethodCallHandler(
        [](const MethodCall&, MethodResult result) { result.success(EncodableValue(9)); });
    auto channel = std::make_unique<MethodChannel>(messenger, kChannel);
    auto task = channel->invokeMethod(str(u"m"));
    // The channel is gone before the event loop can deliver the answer, so the pending task must
    // not depend on the channel object to finish.
    channel.reset();
    const auto outcome = run(std::move(task));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value->asInteger(), 9);
}

} // namespace
