#pragma once

#include "app/platform/DeviceInfo.h"
#include "app/platform/PackageInfo.h"
#include "app/service/ApiClient.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillo {

class BinaryMessenger;
class VaultRepository;

struct DeviceReporterOptions
{
    QString baseUrl = ApiClient::serviceBaseUrl();
    std::chrono::milliseconds timeout{8'000};
};

// Tells the service which machine the app runs on, with one stable identifier: derived from the
// machine's DMI UUID and serial (the host's "collect" on "tessaro/hardware") when it has them, else
// from a random installation id kept in the store.
//
// Use from the app (each owner makes its own; copies share one cache of device facts):
//     DeviceReporter reporter(repository, *registry.plugin<DeviceInfo>(key), packageInfo, messenger);
//     startDeviceReport(reporter, token);   // in the background; failures only logged
// The repository, the device-information plug-in and the messenger must outlive the reports.
class DeviceReporter
{
public:
    DeviceReporter(VaultRepository& repository, DeviceInfo& deviceInfo, PackageInformation package,
                   BinaryMessenger& messenger, DeviceReporterOptions options = {});

    // Sends the report (PUT "/api/devices/current"); raises on any failure except the hardware channel's.
    QCoro::Task<> reportDevice(std::optional<QString> accessToken) const;

    // The facts part of the body, from the device facts read once per reporter.
    nlohmann::ordered_json collectDeviceFacts() const;

    // The identifier the report sends: the hardware one (remembered in the store), else the derived form
    // of the installation id (created on first need).
    QCoro::Task<QString> resolveInstallationId(std::optional<QString> hardwareId) const;

    struct State; // shared by copies; defined in the .cpp

private:
    std::shared_ptr<State> m_state;
};

// Starts a report without waiting for it; a failure becomes the log line "Device report failed: …".
void startDeviceReport(DeviceReporter reporter, std::optional<QString> accessToken);

} // namespace quillo
