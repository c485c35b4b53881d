#pragma once

#include "app/platform/UrlLauncher.h"

namespace quillo {

// Opens URLs with the desktop's default handler (the browser for https).
class DesktopUrlLauncher : public UrlLauncher
{
public:
    bool openUrl(const QUrl& url) override;
};

} // namespace quillo
