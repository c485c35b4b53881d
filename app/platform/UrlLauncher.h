#pragma once

#include <QUrl>

namespace quillo {

// Opens a URL in the user's default application.
class UrlLauncher
{
public:
    virtual ~UrlLauncher() = default;
    // False when nothing could open it.
    virtual bool openUrl(const QUrl& url) = 0;
};

} // namespace quillo
