/*
 * Fills the package record from literals and build-time macros; nothing is looked up at run time.
 */
#include "plugins/CompiledPackageInfo.h"

namespace quillo {

PackageInformation CompiledPackageInfo::packageInformation()
{
    return PackageInformation{
        QStringLiteral("Quillo"),
        QStringLiteral("quillo"),
        QStringLiteral(QUILLO_VERSION),
        QStringLiteral(QUILLO_BUILD_NUMBER),
    };
}

} // namespace quillo
