#pragma once

#include <QString>

namespace quillo {

// What the operating system tells about the machine.
struct DeviceFacts
{
    QString architecture;    // e.g. "x86_64"
    QString modelIdentifier; // DMI product name on Linux
    QString modelName;       // marketing name, may be empty
    QString manufacturer;    // DMI vendor, empty when unreadable
    QString osName;          // NAME from /etc/os-release
    QString osVersion;       // VERSION_ID from /etc/os-release
    qint64 activeProcessors = 0;
    qint64 memoryBytes = 0;
    QString hostname;
    QString locale; // e.g. "zh_CN"
};

// The device-information plug-in.
class DeviceInfo
{
public:
    virtual ~DeviceInfo() = default;
    virtual DeviceFacts deviceFacts() = 0;
    // Offset of local time from UTC now, in whole minutes, positive east of UTC.
    virtual qint64 timezoneOffsetMinutes() = 0;
};

} // namespace quillo
