#pragma once

#include "app/platform/PackageInfo.h"

namespace quillo {

// The package facts compiled into the program: the project version and the build number.
class CompiledPackageInfo : public PackageInfo
{
public:
    PackageInformation packageInformation() override;
};

} // namespace quillo
