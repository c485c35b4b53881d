/*
 * Gathers facts about the machine from several independent sources, read afresh on each request. A
 * lookup that finds nothing yields an empty text or zero, so one missing file does not spoil the
 * rest. The two paths given at construction steer only the DMI and os-release lookups; the other
 * facts come from the running system even when a test supplies a fake tree.
 */
#include "plugins/LinuxDeviceInfo.h"

#include "plugins/SysfsText.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include <sys/utsname.h>
#include <unistd.h>

namespace quillo {

namespace {

// One value of an os-release file: KEY=value, KEY="value" or KEY='value'.
QString osReleaseValue(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    // With the equals sign included, NAME matches neither PRETTY_NAME=... nor a longer key that
    // begins with NAME.
    const QString prefix = key + QLatin1Char('=');
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(prefix)) continue;
        QString value = line.mid(prefix.size());
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        // NAME="Some Linux" gives Some Linux, while VERSION_ID=12 stays as it is.
        if (value.size() >= 2 &&
            (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))) &&
            value.endsWith(value.front())) {
            value = value.mid(1, value.size() - 2);
            value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        }
        return value;
    }
    return {};
}

qint64 physicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell. The cast widens before multiplying, as long
    // may have 32 bits: 4194304 pages of 4096 bytes make 17179869184.
    if (pages > 0 && pageSize > 0) return static_cast<qint64>(pages) * pageSize;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        static const QRegularExpression total(QStringLiteral("^MemTotal:\\s+(\\d+)\\s+kB"));
        while (!meminfo.atEnd()) {
            const auto match = total.match(QString::fromLatin1(meminfo.readLine()));
            // The kernel's kB here means 1024 bytes, so 16000000 kB becomes 16384000000.
            if (match.hasMatch()) return match.captured(1).toLongLong() * 1024;
        }
    }
    return 0;
}

} // namespace

LinuxDeviceInfo::LinuxDeviceInfo(QString sysfsRoot, QString osReleasePath)
    : m_sysfsRoot(std::move(sysfsRoot)), m_osReleasePath(std::move(osReleasePath))
{
}

DeviceFacts LinuxDeviceInfo::deviceFacts()
{
    DeviceFacts facts;
    struct utsname names = {};
    facts.architecture =
        ::uname(&names) == 0 ? QString::fromLocal8Bit(names.machine) : QSysInfo::currentCpuArchitecture();
    const QString dmi = m_sysfsRoot + QStringLiteral("/class/dmi/id/");
    // An unreadable DMI entry becomes an empty text, as on machines without DMI.
    facts.modelIdentifier = readSysfsText(dmi + QStringLiteral("product_name")).value_or(QString()).trimmed();
    // DMI has no marketing name that vendors fill in reliably; the report then uses the identifier.
    facts.modelName = QString();
    facts.manufacturer = readSysfsText(dmi + QStringLiteral("sys_vendor")).value_or(QString()).trimmed();
    facts.osName = osReleaseValue(m_osReleasePath, QStringLiteral("NAME"));
    facts.osVersion = osReleaseValue(m_osReleasePath, QStringLiteral("VERSION_ID"));
    facts.activeProcessors = QThread::idealThreadCount();
    facts.memoryBytes = physicalMemoryBytes();
    facts.hostname = QSysInfo::machineHostName();
    facts.locale = QLocale::system().name();
    return facts;
}

// Taken for the present moment, so daylight saving time counts. East of UTC is positive: 19800
// seconds give 330 minutes, and -10800 give -180.
qint64 LinuxDeviceInfo::timezoneOffsetMinutes() { return QDateTime::currentDateTime().offsetFromUtc() / 60; }

} // namespace quillo
