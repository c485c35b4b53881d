#pragma once

#include "embedding/BinaryMessenger.h"
#include "embedding/EncodableValue.h"
#include "embedding/MethodResult.h"
#include "embedding/StandardMethodCodec.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

namespace quillo {

// A named channel of method calls over a BinaryMessenger, in the standard method codec.
//
// Calling side:
//     MethodChannel channel(messenger, u"tessaro/hardware"_s);
//     const EncodableValue map = co_await channel.invokeMethod(u"collect"_s);
// invokeMethod resumes on the messenger's (UI) thread and raises PlatformException for an error
// answer, MethodNotImplemented when nobody handles the channel or the method, and CodecError for an
// unreadable answer. The channel object itself may go away while a call is in flight.
//
// Answering side:
//     channel.setMethodCallHandler([](const MethodCall& call, MethodResult result) { ... });
// The handler runs on the UI thread; it may keep `result` and answer later from any thread. A handler
// that throws answers the error "error" with the exception's text, unless it already answered.
class MethodChannel
{
public:
    using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

    MethodChannel(BinaryMessenger& messenger, QString name);

    const QString& name() const { return m_name; }

    // Arguments and result are copied across.
    QCoro::Task<EncodableValue> invokeMethod(QString method, EncodableValue arguments = {});

    // Installs (or, with an empty handler, removes) the handler of this channel's name.
    void setMethodCallHandler(MethodCallHandler handler);

private:
    QPointer<BinaryMessenger> m_messenger;
    QString m_name;
};

} // namespace quillo
