/*
 * Reads barcodes from an image file on a pool thread and replies with their texts. The handler
 * checks method and path at once; detectQrCodes then runs on the worker, and its outcome travels
 * by value to a continuation that sends the reply. Exceptions are turned into data on the worker,
 * so the continuation has just two cases to tell apart.
 */
#include "host/QrImageChannel.h"

#include "app/platform/Channels.h"
#include "app/transfer/BarcodeModule.h"
#include "embedding/MethodChannel.h"

#include <QFuture>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace quillo {

QStringList detectQrCodes(const QString& path)
{
    QImageReader reader(path);
    // Photos keep their orientation in metadata; read them the way they are seen.
    reader.setAutoTransform(true);
    if (!reader.canRead()) throw ImageLoadError(1, QStringLiteral("Unable to open the selected image."));
    // canRead() does not decode the whole picture, so a damaged file can pass it and still give a
    // null image here.
    const QImage image = reader.read();
    if (image.isNull()) throw ImageLoadError(2, QStringLiteral("Unable to read image contents."));

    try {
        return readBarcodeTextsWhenNeeded(image);
    } catch (const std::exception& e) {
        // Only detection errors are rewrapped; the loading failures above lie outside this try and
        // keep their type and code.
        throw QuilloError(QString::fromUtf8(e.what()));
    }
}

void registerQrImageImportChannel(BinaryMessenger& messenger, QThreadPool* pool)
{
    MethodChannel channel(messenger, Channels::qrImageImport());
    // Also the context object of the continuation: Qt does not run it once the messenger is
    // destroyed.
    QPointer<BinaryMessenger> context(&messenger);
    channel.setMethodCallHandler([context, pool](const MethodCall& call, MethodResult result) {
        if (call.method != Channels::analyzeQrImage()) {
            result.notImplemented();
            return;
        }
        // A missing or empty path is refused before a thread is used. The worker takes its own
        // copy of the string, since it can outlive this call.
        const QString* path = call.arguments.asString();
        if (!path || path->isEmpty()) {
            result.error(QStringLiteral("invalid-argument"), QStringLiteral("Image path is required."));
            return;
        }
        struct Outcome
        {
            QStringList payloads;
            std::optional<QString> failure;
        };
        // Detection runs on a worker; the continuation is queued back to the messenger's thread.
        QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), [path = *path]() {
            Outcome outcome;
            try {
                outcome.payloads = detectQrCodes(path);
            } catch (const QuilloError& e) {
                // An ImageLoadError arrives here as its base class: its message reaches the reply,
                // its numeric code does not.
                outcome.failure = e.message();
            } catch (const std::exception& e) {
                outcome.failure = QString::fromUtf8(e.what());
            }
            return outcome;
        }).then(context.data(), [result](const Outcome& outcome) {
            if (outcome.failure) {
                result.error(QStringLiteral("qr-import-failed"), *outcome.failure);
                return;
            }
            // With no payloads the reply is still a success, carrying an empty list.
            EncodableList texts;
            texts.reserve(outcome.payloads.size());
            for (const QString& text : outcome.payloads)
                texts.emplace_back(text);
            result.success(EncodableValue(std::move(texts)));
        });
    });
}

} // namespace quillo
