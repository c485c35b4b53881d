#pragma once

#include <QString>

namespace quillo {

struct PackageInformation
{
    QString appName;
    QString packageName;
    QString version;
    QString buildNumber;
};

// The installed-package information plug-in; read once per process by its callers.
class PackageInfo
{
public:
    virtual ~PackageInfo() = default;
    virtual PackageInformation packageInformation() = 0;
};

} // namespace quillo
