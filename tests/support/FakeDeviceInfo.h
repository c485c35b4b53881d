/*
 * Serves preset device facts and a time-zone offset through the DeviceInfo interface; both are
 * public fields read afresh on each call, so a test can change them between calls.
 */
#pragma once

#include "app/platform/DeviceInfo.h"

namespace quillo::test {

// A device-information plug-in answering fixed facts, counting how often it was asked.
class FakeDeviceInfo : public DeviceInfo
{
public:
    DeviceFacts facts;
    qint64 offsetMinutes = 0;
    // Raised by deviceFacts() before it returns; timezoneOffsetMinutes() leaves it unchanged.
    int factReads = 0;

    FakeDeviceInfo()
    {
        facts.architecture = QStringLiteral("x86_64");
        facts.modelIdentifier = QStringLiteral("OptiPlex 7080");
        facts.modelName = QString();
        facts.manufacturer = QStringLiteral("Dell Inc.");
        facts.osName = QStringLiteral("Debian GNU/Linux");
        facts.osVersion = QStringLiteral("12");
        facts.activeProcessors = 8;
        // 16 GiB (16 × 1024³ bytes), a value too large for 32 bits.
        facts.memoryBytes = 17179869184;
        facts.hostname = QStringLiteral("desk-7");
        facts.locale = QStringLiteral("zh_CN");
    }

    DeviceFacts deviceFacts() override
    {
        ++factReads;
        return facts;
    }
    qint64 timezoneOffsetMinutes() override { return offsetMinutes; }
};

} // namespace quillo::test
