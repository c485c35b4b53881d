/*
 * Plays an SMTP relay on the loopback address so that tests can watch what a mail client sends. A
 * background thread accepts connections and runs one session at a time, recording verbs and
 * accepted mails that the test reads through getters; a mutex guards these records. The options
 * choose the greeting, the replies to RCPT and DATA and whether STARTTLS is offered, so refusals
 * can be played as well. A helper writes the self-signed certificate and key that a TLS session
 * loads from files.
 */
#include "FakeSmtpRelay.h"

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillo::server::test {

namespace {

// One connection, plain at first and TLS after STARTTLS.
struct Channel
{
    int fd;
    // Borrowed: session() owns the object. Null means the connection is still plain.
    SSL* ssl = nullptr;
    // Bytes received but not yet handed out as lines.
    std::string pending;

    // Returns the next line without its CRLF, reading more when none is complete. If
    // "NOOP\r\nQUIT\r\n" arrives in one read, this call gives "NOOP" and the next finds "QUIT" in
    // pending. False means the peer closed, the read failed or it timed out.
    bool readLine(std::string& line)
    {
        for (;;) {
            if (const auto end = pending.find("\r\n"); end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return true;
            }
            char buf[4096];
            const int n =
                ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // Adds the CRLF and loops, since one send may take just part of the text. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would kill the test.
    bool write(const std::string& text)
    {
        const std::string out = text + "\r\n";
        size_t done = 0;
        while (done < out.size()) {
            const int n =
                ssl ? SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done))
                    : static_cast<int>(::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// SMTP verbs may come in either case; this changes ASCII letters without regard to the locale.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

// Binds to port 0, so the system picks a free port and tests do not collide; getsockname then
// tells which one.
FakeSmtpRelay::FakeSmtpRelay(Options options) : m_options(std::move(options))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake relay: cannot listen");
    m_port = ntohs(addr.sin_port);
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor returns.
    m_thread = std::thread([this] { serve(); });
}

// An idle thread notices m_stop within about 50 ms, but a session in progress is finished first.
// The socket is closed after the join because the thread still polls it until then.
FakeSmtpRelay::~FakeSmtpRelay()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

// Returns a copy made under the lock, so a test may call it while a session is running.
std::vector<FakeSmtpRelay::Mail> FakeSmtpRelay::accepted() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

std::vector<std::string> FakeSmtpRelay::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

// Tells whether a MAIL command ever came in before TLS; a later encrypted session does not reset
// it.
bool FakeSmtpRelay::sawPlainMailCommand() const
{
    std::lock_guard lock(m_mutex);
    return m_plainMail;
}

void FakeSmtpRelay::serve()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        // The short timeout lets the loop look at m_stop again when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval timeout{10, 0}; // a stuck client cannot hang the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        session(fd);
        ::close(fd);
    }
}

void FakeSmtpRelay::session(int fd)
{
    // Declared before ssl, so it is released after it. serve() keeps ownership of the descriptor
    // and closes it after this returns.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    Channel ch{fd};
    // A greeting other than 220 is sent and the connection dropped, which plays a relay that
    // refuses service.
    if (!ch.write(m_options.greeting) || m_options.greeting.rfind("220", 0) != 0) return;
    Mail mail;
    std::string line;
    while (ch.readLine(line)) {
        // "mail FROM:<a@b>" gives the verb "MAIL" and the argument "<a@b>"; a line without a space
        // is all verb, and one without a colon has an empty argument.
        const std::string verb = upper(line.substr(0, line.find(' ')));
        const std::string arg =
            line.find(':') == std::string::npos ? std::string() : line.substr(line.find(':') + 1);
        {
            // Held for the bookkeeping alone, not while waiting on the network, so the getters do
            // not block on a slow client.
            std::lock_guard lock(m_mutex);
            m_commands.push_back(verb);
            if (verb == "MAIL" && !ch.ssl) m_plainMail = true;
        }
        if (verb == "EHLO" || verb == "HELO") {
            // A hyphen after the code announces more lines and a space marks the last, so the
            // 8BITMIME line must stay at the end.
            ch.write("250-relay.test");
            if (m_options.offerStartTls && !ch.ssl) ch.write("250-STARTTLS");
            ch.write("250 8BITMIME");
        } else if (verb == "STARTTLS" && m_options.offerStartTls && !ch.ssl) {
            // Goes out in plain text, as ch.ssl is still null; the handshake starts after it. A
            // STARTTLS that was not offered, or comes a second time, ends in the 502 branch.
            ch.write("220 go ahead");
            ctx.reset(SSL_CTX_new(TLS_server_method()));
            if (!ctx ||
                SSL_CTX_use_certificate_file(ctx.get(), m_options.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx.get(), m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
                return;
            ssl.reset(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), fd);
            if (SSL_accept(ssl.get()) != 1) return;
            // From here on readLine() and write() go through TLS.
            ch.ssl = ssl.get();
            ch.pending.clear(); // anything sent before the handshake must not count
            mail = Mail{};
        } else if (verb == "MAIL") {
            mail = Mail{};
            mail.from = arg;
            ch.write("250 ok");
        } else if (verb == "RCPT") {
            // Noted before the reply, so a recipient that rcptReply refuses is in the list too.
            mail.rcpt.push_back(arg);
            ch.write(m_options.rcptReply);
        } else if (verb == "DATA") {
            ch.write("354 go on");
            std::string data;
            // A lone dot ends the message. The client doubles a leading dot, so "..a" is stored as
            // ".a".
            while (ch.readLine(line) && line != ".")
                data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
            ch.write(m_options.dataReply);
            // A mail counts as accepted just when the configured reply starts with 250.
            if (m_options.dataReply.rfind("250", 0) == 0) {
                mail.data = data;
                mail.overTls = ch.ssl != nullptr;
                std::lock_guard lock(m_mutex);
                m_accepted.push_back(mail);
            }
        } else if (verb == "RSET" || verb == "NOOP") {
            ch.write("250 ok");
        } else if (verb == "QUIT") {
            ch.write("221 bye");
            break;
        } else {
            ch.write("502 not implemented");
        }
    }
    // Tells the client that TLS ends here, before the socket is closed.
    if (ch.ssl) SSL_shutdown(ch.ssl);
}

bool writeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    // The field counts from zero: 2 stands for X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago, to allow for small clock differences, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject, and the certificate is signed with its own key below: that makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext) return false;
        // X509_add_ext stores a copy, so the extension is freed here.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Must follow the other changes, because the signature covers them.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
    FILE* c = std::fopen(certFile.c_str(), "w");
    FILE* k = std::fopen(keyFile.c_str(), "w");
    bool ok = c && k && PEM_write_X509(c, cert.get()) == 1 &&
              PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered data may fail to reach the disk until fclose, so its result counts; whichever file
    // was opened gets closed even if the other failed.
    if (c && std::fclose(c) != 0) ok = false;
    if (k && std::fclose(k) != 0) ok = false;
    return ok;
}

} // namespace quillo::server::test
