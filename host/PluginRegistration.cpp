/*
 * Binds five plug-in interfaces to their implementations. Each call names the interface as the
 * template argument and passes a shared pointer to the concrete class, so replacing an
 * implementation changes one line and its include.
 */
#include "host/PluginRegistration.h"

#include "app/platform/PluginKeys.h"
#include "embedding/PluginRegistry.h"
#include "plugins/CompiledPackageInfo.h"
#include "plugins/DesktopUrlLauncher.h"
#include "plugins/LinuxDeviceInfo.h"
#include "plugins/QtCameraScanner.h"
#include "plugins/QtFileDialogs.h"

namespace quillo {

void registerPlugins(PluginRegistry& registry, QWidget* window)
{
    registry.registerPlugin<DeviceInfo>(PluginKeys::deviceInfo(), std::make_shared<LinuxDeviceInfo>());
    // The window is passed on as a plain pointer, and no other plug-in here receives it.
    registry.registerPlugin<FileDialogs>(PluginKeys::fileDialogs(), std::make_shared<QtFileDialogs>(window));
    registry.registerPlugin<CameraScanner>(PluginKeys::cameraScanner(), std::make_shared<QtCameraScanner>());
    registry.registerPlugin<PackageInfo>(PluginKeys::packageInfo(), std::make_shared<CompiledPackageInfo>());
    registry.registerPlugin<UrlLauncher>(PluginKeys::urlLauncher(), std::make_shared<DesktopUrlLauncher>());
}

} // namespace quillo
