/*
 * Delivers an EmailMessage in one of two ways behind the same interface: as a file in a directory,
 * or as an SMTP upload through libcurl. Both check the recipient, build the same text with
 * render(), then write or upload it, and a failed delivery is thrown to the caller. The settings
 * are fixed in the constructors and each send opens its own descriptor or curl handle, so sends
 * running at the same time share no changing state. File names draw on newDigitCode(), so
 * initCrypto() must have run first.
 */
#include "EmailSender.h"

#include "Crypto.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo::server {

namespace {

std::string rfc2822Date()
{
    const std::time_t t = std::time(nullptr);
    // gmtime_r fills this local struct; gmtime would share one static buffer between the threads
    // that send.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Subject in RFC 2047 base64 so Chinese text survives any relay.
std::string encodedSubject(const std::string& subject)
{
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes become four 6-bit indexes: "Hi!" is 0x486921, giving 18, 6, 36, 33 and so
    // "SGkh". The casts to unsigned char keep bytes from 0x80 up from sign-extending over their
    // neighbours. Writing i + 2 < size() avoids the wrap that size() - 2 would have on a short
    // subject.
    for (; i + 2 < subject.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(subject[i]) << 16) |
                           (static_cast<unsigned char>(subject[i + 1]) << 8) |
                           static_cast<unsigned char>(subject[i + 2]);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += tbl[n & 63];
    }
    // One byte left over: "H" gives "SA==". Two left over, below: "Hi" gives "SGk=". With none
    // left neither branch runs.
    if (i + 1 == subject.size()) {
        const unsigned n = static_cast<unsigned char>(subject[i]) << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == subject.size()) {
        const unsigned n = (static_cast<unsigned char>(subject[i]) << 16) |
                           (static_cast<unsigned char>(subject[i + 1]) << 8);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += '=';
    }
    return "=?UTF-8?B?" + out + "?=";
}

// The addresses go into the head verbatim, so callers run headerSafe() on any that come from
// outside; line breaks in the subject vanish in its base64.
std::string render(const EmailMessage& m, const std::string& from)
{
    return "Date: " + rfc2822Date() + "\r\nFrom: " + from + "\r\nTo: " + m.to +
           "\r\nSubject: " + encodedSubject(m.subject) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
           "8bit\r\n\r\n" +
           m.body + "\r\n";
}

// A CR or LF would end the header line and turn the rest of the value into further headers.
bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

class OutboxSender final : public EmailSender
{
public:
    explicit OutboxSender(std::string dir) : m_dir(std::move(dir))
    {
        if (::mkdir(m_dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the outbox " + m_dir + ": " + std::strerror(errno));
        // EEXIST may also mean a file or a link. lstat describes a link itself rather than its
        // target, so a link to a directory is refused too.
        struct stat st = {};
        if (::lstat(m_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw std::runtime_error("the outbox " + m_dir + " is not a directory");
        ::chmod(m_dir.c_str(), 0700);
    }

    void send(const EmailMessage& m) override
    {
        if (!headerSafe(m.to)) throw std::runtime_error("bad recipient");
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const std::string path = m_dir + "/" + std::to_string(micros) + "-" + newDigitCode() + ".eml";
        // O_EXCL makes a name clash an error instead of overwriting an earlier message.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create an outbox file: " + std::string(std::strerror(errno)));
        ::fchmod(fd, 0600); // whatever the umask
        const std::string text = render(m, "quillo@localhost");
        size_t done = 0;
        bool ok = true;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            // Interrupted before anything was written: try again from the same offset. A short
            // write just advances it.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (ok && ::fsync(fd) != 0) ok = false;
        // Runs after a failed write as well, so the descriptor is released on each path.
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write an outbox file");
        }
    }

private:
    std::string m_dir;
};

struct Upload
{
    // Borrowed: the text must outlive the transfer.
    const std::string* text;
    size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the message. A 100-byte text with a 64-byte
// buffer yields 64, 36, then 0.
size_t readPayload(char* buffer, size_t size, size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const size_t n = std::min(size * count, up->text->size() - up->offset);
    std::memcpy(buffer, up->text->data() + up->offset, n);
    up->offset += n;
    return n;
}

class SmtpSender final : public EmailSender
{
public:
    explicit SmtpSender(SmtpSettings s) : m_s(std::move(s))
    {
        if (m_s.url.rfind("smtp://", 0) != 0 && m_s.url.rfind("smtps://", 0) != 0)
            throw std::runtime_error("smtp_url must start with smtp:// or smtps://");
        // Codes and the relay password would cross the network in the clear: plain SMTP only on loopback.
        const std::string host = smtpHostOf(m_s.url);
        if (!m_s.startTls && host != "127.0.0.1" && host != "::1" && host != "localhost")
            throw std::runtime_error("smtp_tls = off is accepted only for a relay on this machine");
        // Done here, before any send, so that concurrent curl_easy_init() calls do not each find
        // the library uninitialised.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    void send(const EmailMessage& m) override
    {
        if (!headerSafe(m.to) || !headerSafe(m_s.from)) throw std::runtime_error("bad address");
        CURL* curl = curl_easy_init();
        if (!curl) throw std::runtime_error("curl cannot start");
        const std::string text = render(m, m_s.from);
        Upload up{&text};
        curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
        curl_easy_setopt(curl, CURLOPT_URL, m_s.url.c_str());
        // STARTTLS is demanded, never merely tried: a relay that does not offer it fails the send before
        // anything is sent.
        curl_easy_setopt(curl, CURLOPT_USE_SSL,
                         static_cast<long>(m_s.startTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 requires the certificate to name the host being contacted.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_s.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_s.caFile.c_str());
        if (!m_s.user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, m_s.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, m_s.password.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + m_s.from + ">").c_str());
        // libcurl copies string options but not this list, so it is freed only after the transfer.
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPayload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &up);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_s.timeoutSeconds);
        // Keeps libcurl from using signals for time-outs, which is unsuitable with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(curl);
        // Thrown only after the list and handle are released.
        if (rc != CURLE_OK) throw std::runtime_error(std::string("smtp: ") + curl_easy_strerror(rc));
    }

private:
    SmtpSettings m_s;
};

} // namespace

std::string smtpHostOf(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // An IPv6 address contains colons, so its end is the bracket: "[::1]:25" gives "::1". Without
    // a closing bracket the result is empty, which SmtpSender does not count as loopback.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::unique_ptr<EmailSender> makeOutboxSender(const std::string& dir)
{
    return std::make_unique<OutboxSender>(dir);
}

std::unique_ptr<EmailSender> makeSmtpSender(SmtpSettings settings)
{
    return std::make_unique<SmtpSender>(std::move(settings));
}

} // namespace quillo::server
