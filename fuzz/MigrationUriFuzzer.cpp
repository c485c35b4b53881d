// Reads the input both as a whole URI and as the raw payload behind a migration URI, so that the fuzzer
// reaches the Protocol Buffers reader without having to discover Base64 first. Every input must end in a
// result or in one of our own failures.
#include "app/common/Errors.h"
#include "app/transfer/MigrationPayload.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto clock = quillo::fuzz::fixedClock();
    try {
        quillo::readMigrationUri(quillo::fuzz::textOf(data, size), clock);
    } catch (const quillo::QuilloError&) {
    }
    const QByteArray payload(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString uri = QStringLiteral("otpauth-migration://offline?data=") +
                        QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding));
    try {
        const quillo::MigrationReadResult result = quillo::readMigrationUri(uri, clock);
        if (result.batchSize < 1) __builtin_trap();
    } catch (const quillo::QuilloError&) {
    }
    return 0;
}
