#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::server::test {

// A tiny SMTP relay on 127.0.0.1 (free port) for the mail sender's tests: it speaks just enough ESMTP for
// libcurl, can offer STARTTLS with a given certificate, can refuse at each step, and records what it got.
class FakeSmtpRelay
{
public:
    struct Options
    {
        std::string greeting = "220 relay.test ESMTP";
        bool offerStartTls = false;
        std::string certFile; // PEM certificate and key for STARTTLS
        std::string keyFile;
        std::string rcptReply = "250 ok";
        std::string dataReply = "250 queued";
    };
    struct Mail
    {
        std::string from;              // the MAIL FROM argument
        std::vector<std::string> rcpt; // RCPT TO arguments
        std::string data;              // the message, dot-unstuffed
        bool overTls = false;
    };

    explicit FakeSmtpRelay(Options options);
    ~FakeSmtpRelay();
    FakeSmtpRelay(const FakeSmtpRelay&) = delete;
    FakeSmtpRelay& operator=(const FakeSmtpRelay&) = delete;

    uint16_t port() const { return m_port; }
    std::vector<Mail> accepted() const;        // messages answered 250 after DATA
    std::vector<std::string> commands() const; // every command verb received, in order, "STARTTLS" included
    bool sawPlainMailCommand() const;          // MAIL FROM before the TLS upgrade

private:
    void serve();
    void session(int fd);

    Options m_options;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Mail> m_accepted;
    std::vector<std::string> m_commands;
    bool m_plainMail = false;
    std::thread m_thread;
};

// Writes a self-signed certificate for 127.0.0.1 (EC P-256) and its key as PEM files.
bool writeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile);

} // namespace quillo::server::test
