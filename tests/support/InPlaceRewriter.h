#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace quillo::test {

// Rewrites a file in place on a thread of its own, over and over, as `cp backup.json store.json`, an
// editor's in-place save or a sync tool does: the same inode truncated, then written a block at a time, with
// `pause` between two rewrites. Each rewrite is finished, so the file holds `content` once it stops
// (when destroyed).
class InPlaceRewriter
{
public:
    InPlaceRewriter(const QString& path, QByteArray content, std::chrono::microseconds pause)
        : m_path(QFile::encodeName(path)), m_content(std::move(content)), m_pause(pause),
          m_thread([this] { run(); })
    {
    }
    ~InPlaceRewriter()
    {
        m_stop = true;
        m_thread.join();
    }
    InPlaceRewriter(const InPlaceRewriter&) = delete;
    InPlaceRewriter& operator=(const InPlaceRewriter&) = delete;

    int rewrites() const { return m_rewrites; }

private:
    static constexpr qsizetype kBlock = 4096;

    void run()
    {
        while (!m_stop) {
            const int fd = ::open(m_path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return;
            for (qsizetype at = 0; at < m_content.size(); at += kBlock) {
                const size_t length = size_t(std::min(kBlock, m_content.size() - at));
                if (::write(fd, m_content.constData() + at, length) != ssize_t(length)) break;
            }
            ::close(fd);
            ++m_rewrites;
            std::this_thread::sleep_for(m_pause);
        }
    }

    QByteArray m_path;
    QByteArray m_content;
    std::chrono::microseconds m_pause;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rewrites{0};
    std::thread m_thread; // last: it starts once the members it reads exist
};

} // namespace quillo::test
