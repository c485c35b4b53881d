#pragma once

#include "app/platform/DeviceInfo.h"

#include <QString>

namespace quillo {

// Device facts from the Linux kernel and distribution: uname, DMI data under sysfs, /etc/os-release,
// sysconf. The roots are injectable so tests can point them at a fake tree.
class LinuxDeviceInfo : public DeviceInfo
{
public:
    explicit LinuxDeviceInfo(QString sysfsRoot = QStringLiteral("/sys"),
                             QString osReleasePath = QStringLiteral("/etc/os-release"));

    DeviceFacts deviceFacts() override;
    qint64 timezoneOffsetMinutes() override;

private:
    QString m_sysfsRoot;
    QString m_osReleasePath;
};

} // namespace quillo
