#pragma once

#include <QString>

#include <optional>

namespace quillo {

// One answer of the update check. The client compares no versions itself: the two flags decide.
struct UpdateInfo
{
    bool hasUpdate = false;
    bool forceUpdate = false;
    QString latestVersion; // never empty
    std::optional<QString> minSupportedVersion;
    std::optional<QString> downloadUrl;
    std::optional<QString> releaseNotes;
};

} // namespace quillo
