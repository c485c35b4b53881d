#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillo::server {

// Structured log: one JSON object per line on stderr, with time, level and message first. Callers pass
// only what is safe to keep: never a password, token, code or TOTP secret.
enum class LogLevel { Debug, Info, Warn, Error };
void setLogLevel(LogLevel level);
bool parseLogLevel(const std::string& text, LogLevel& out);
void log(LogLevel level, const std::string& message, nlohmann::json fields = nlohmann::json::object());
inline void logInfo(const std::string& m, nlohmann::json f = nlohmann::json::object())
{
    log(LogLevel::Info, m, std::move(f));
}
inline void logWarn(const std::string& m, nlohmann::json f = nlohmann::json::object())
{
    log(LogLevel::Warn, m, std::move(f));
}
inline void logError(const std::string& m, nlohmann::json f = nlohmann::json::object())
{
    log(LogLevel::Error, m, std::move(f));
}

} // namespace quillo::server
