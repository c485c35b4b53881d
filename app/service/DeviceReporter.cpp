/*
 * Builds a description of this machine and sends it to the service under a stable id. The path
 * runs from startDeviceReport through reportAndLog and reportDevice to report, which joins cached
 * device facts with identifiers asked from the host, settles the id through resolveId and sends a
 * PUT. The coroutines hold the shared State by shared_ptr, so a report goes on after the reporter
 * that started it is gone. The store remembers the id material between runs.
 */
#include "app/service/DeviceReporter.h"

#include "app/common/Detached.h"
#include "app/common/DisplayText.h"
#include "app/platform/Channels.h"
#include "app/service/DeviceIdentity.h"
#include "app/vault/VaultRepository.h"
#include "embedding/MethodChannel.h"

#include <QPointer>

#include <nlohmann/json.hpp>

namespace quillo {

using nlohmann::ordered_json;

struct DeviceReporter::State
{
    // The repository and device plug-in are borrowed, and shared ownership of State does not keep
    // them alive.
    VaultRepository* repository;
    DeviceInfo* deviceInfo;
    PackageInformation package;
    // Becomes null when the messenger is destroyed; collectHardware tests it before use.
    QPointer<BinaryMessenger> messenger;
    DeviceReporterOptions options;
    std::optional<DeviceFacts> facts;

    const DeviceFacts& deviceFacts()
    {
        // Read on first use and kept for all copies of the reporter, so a later change, such as of
        // the locale, does not show up in its reports.
        if (!facts) facts = deviceInfo->deviceFacts();
        return *facts;
    }
};

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

const QString kHardwareMachineIdKey = QString::fromLatin1(StoreKeys::hardwareMachineId);
const QString kInstallationIdKey = QString::fromLatin1(StoreKeys::installationId);

// The host's identifiers; a missing handler, an error or an unreadable answer all mean "none".
QCoro::Task<std::pair<std::optional<QString>, std::optional<QString>>>
collectHardware(QPointer<BinaryMessenger> messenger)
{
    std::pair<std::optional<QString>, std::optional<QString>> ids;
    if (!messenger) co_return ids;
    EncodableValue answer;
    try {
        MethodChannel channel(*messenger, Channels::hardware());
        answer = co_await channel.invokeMethod(Channels::collectHardware());
    } catch (...) {
        co_return ids;
    }
    // A missing key and a value that is not a string both give nullopt, so one bad field does not
    // cost the other.
    const auto text = [&](const char16_t* key) -> std::optional<QString> {
        const EncodableValue* value = answer.find(EncodableValue(QString::fromUtf16(key)));
        if (!value || !value->asString()) return std::nullopt;
        return *value->asString();
    };
    ids.first = text(u"smbios_uuid");
    ids.second = text(u"board_serial");
    co_return ids;
}

ordered_json factsObject(const DeviceFacts& facts)
{
    ordered_json object;
    object["platform"] = "linux";
    object["hostname"] = utf8(facts.hostname);
    object["hardware_info"] = {{"architecture", utf8(facts.architecture)},
                               {"processor_count", facts.activeProcessors},
                               {"memory_bytes", facts.memoryBytes}};
    object["manufacturer"] = utf8(facts.manufacturer);
    object["model"] = utf8(facts.modelName.isEmpty() ? facts.modelIdentifier : facts.modelName);
    object["os_name"] = utf8(facts.osName);
    object["os_version"] = utf8(facts.osVersion);
    object["is_physical_device"] = true;
    return object;
}

// Declared ahead because resolveInstallationId uses it before its definition in the reopened
// namespace below.
QCoro::Task<QString> resolveId(std::shared_ptr<DeviceReporter::State> state,
                               std::optional<QString> hardwareId);

} // namespace

DeviceReporter::DeviceReporter(VaultRepository& repository, DeviceInfo& deviceInfo,
                               PackageInformation package, BinaryMessenger& messenger,
                               DeviceReporterOptions options)
    : m_state(std::make_shared<State>(
          State{&repository, &deviceInfo, std::move(package), &messenger, std::move(options), std::nullopt}))
{
}

ordered_json DeviceReporter::collectDeviceFacts() const { return factsObject(m_state->deviceFacts()); }

QCoro::Task<QString> DeviceReporter::resolveInstallationId(std::optional<QString> hardwareId) const
{
    return resolveId(m_state, std::move(hardwareId));
}

namespace {

QCoro::Task<QString> resolveId(std::shared_ptr<DeviceReporter::State> state,
                               std::optional<QString> hardwareId)
{
    VaultRepository& repository = *state->repository;
    if (hardwareId) {
        const std::optional<QString> stored = co_await repository.readString(kHardwareMachineIdKey);
        // Written only when it differs, which spares the store a write on each report. The
        // remembered value lets report() recognise the machine when the host gives no identifiers.
        if (stored != hardwareId) co_await repository.writeString(kHardwareMachineIdKey, *hardwareId);
        co_return *hardwareId;
    }
    QString installationId = (co_await repository.readString(kInstallationIdKey)).value_or(QString());
    // A stored id that is blank or a known placeholder is replaced too, since machines sharing
    // such a value would otherwise share one derived id.
    if (cleanIdentifier(installationId).isEmpty()) {
        installationId = newAccountId();
        co_await repository.writeString(kInstallationIdKey, installationId);
    }
    // The service receives the hashed form; the raw installation id stays in the store.
    co_return derivedDeviceId(installationId, std::nullopt).value_or(QString());
}

QCoro::Task<> report(std::shared_ptr<DeviceReporter::State> state, std::optional<QString> accessToken)
{
    const ordered_json facts = factsObject(state->deviceFacts());
    // A separate copy to which the serials are added, leaving `facts` as collectDeviceFacts would
    // return it.
    ordered_json hardware = facts["hardware_info"];

    const auto [smbiosUuid, boardSerial] = co_await collectHardware(state->messenger);
    std::optional<QString> uuidForId;
    std::optional<QString> serialForId;
    if (const QString uuid = cleanIdentifier(smbiosUuid); !uuid.isEmpty()) {
        hardware["smbios_uuid"] = utf8(uuid);
        uuidForId = uuid;
    }
    if (const QString serial = cleanIdentifier(boardSerial); !serial.isEmpty()) {
        hardware["board_serial"] = utf8(serial);
        serialForId = serial;
    }

    // One usable identifier is enough: with no serial the hash is taken over the upper-cased UUID
    // followed by "|".
    std::optional<QString> hardwareId = derivedDeviceId(uuidForId, serialForId);
    // The host may fail to answer this time. Falling back to the remembered id keeps the machine
    // from appearing as a new device; an empty stored value is skipped because resolveId would
    // return it unchanged.
    if (!hardwareId) {
        const std::optional<QString> stored = co_await state->repository->readString(kHardwareMachineIdKey);
        if (stored && !stored->isEmpty()) hardwareId = stored;
    }
    const QString installationId = co_await resolveId(state, hardwareId);

    ordered_json body;
    body["installation_id"] = utf8(installationId);
    // Copies the facts in their order, swapping in the extended hardware object.
    for (auto it = facts.begin(); it != facts.end(); ++it)
        body[it.key()] = it.key() == "hardware_info" ? hardware : it.value();
    // A remembered hardware id counts as hardware as well, so the label follows the id sent and
    // not whether the host answered.
    body["identity_source"] = hardwareId ? "hardware_sha256_v1" : "installation_sha256_v1";
    body["app_version"] = utf8(state->package.version);
    body["app_build"] = utf8(state->package.buildNumber);
    body["locale"] = utf8(state->deviceFacts().locale);
    // Asked afresh for each report, unlike the cached facts, so a change of time zone is picked
    // up.
    body["timezone_offset_minutes"] = state->deviceInfo->timezoneOffsetMinutes();

    HttpRequest request{
        QByteArrayLiteral("PUT"),
        QUrl(state->options.baseUrl + u"/api/devices/current"),
        {ApiClient::jsonContentType()},
        QByteArray::fromStdString(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace))};
    // Without a token the report still goes out, just with no Authorization header.
    if (accessToken && !accessToken->isEmpty()) request.headers.append(ApiClient::bearerHeader(*accessToken));
    const HttpResponse response = co_await sendHttpRequest(std::move(request), state->options.timeout);
    if (response.status >= 400)
        throw QuilloError(u"设备信息上报失败（" + QString::number(response.status) + u"）");
}

QCoro::Task<> reportAndLog(DeviceReporter reporter, std::optional<QString> accessToken)
{
    // The failure is kept and logged after the handler, and goes no further: a failed report does
    // not disturb the app.
    std::exception_ptr failure;
    try {
        co_await reporter.reportDevice(std::move(accessToken));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) qWarning().noquote() << u"Device report failed: " + displayTextOf(failure);
}

} // namespace

QCoro::Task<> DeviceReporter::reportDevice(std::optional<QString> accessToken) const
{
    // Hands over the shared State and not `this`, so the task does not depend on this object's
    // lifetime.
    return report(m_state, std::move(accessToken));
}

void startDeviceReport(DeviceReporter reporter, std::optional<QString> accessToken)
{
    startDetached(reportAndLog(std::move(reporter), std::move(accessToken)), "device report");
}

} // namespace quillo
