#pragma once

#include <memory>
#include <string>

namespace quillo::server {

struct EmailMessage
{
    std::string to;
    std::string subject;
    std::string body;
};

// Delivers one message or throws. Called on worker threads, possibly at the same time.
class EmailSender
{
public:
    virtual ~EmailSender() = default;
    virtual void send(const EmailMessage& message) = 0;
};

// Writes each message to DIR (created owner-only) as its own file, mode 0600, created exclusively and
// synced before success is reported.
std::unique_ptr<EmailSender> makeOutboxSender(const std::string& dir);

struct SmtpSettings
{
    std::string url; // smtp://host:587 (STARTTLS demanded unless startTls is false) or smtps://host:465
    std::string user;
    std::string password;
    std::string from;
    bool startTls = true; // false: plain SMTP, refused unless the relay is on this machine
    std::string caFile;   // empty: the system's CA store
    long timeoutSeconds = 30;
};
// The host of an smtp:// or smtps:// address ("[::1]" → "::1"); empty when there is none.
std::string smtpHostOf(const std::string& url);
std::unique_ptr<EmailSender> makeSmtpSender(SmtpSettings settings);

} // namespace quillo::server
