#pragma once

#include <string>

namespace quillo::server {

// The key that seals stored TOTP secrets: 64 hex digits from the environment when given, else the file
// (32 raw bytes), created on first start with mode 0600. Refuses a key file that others may read.
std::string loadOrCreateServerKey(const std::string& hexFromEnvironment, const std::string& path);

} // namespace quillo::server
