#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo::server {

// One thread that runs posted jobs in order, after the requests that posted them have been answered.
// Bounded: post() refuses a job while `capacity` jobs wait. The destructor runs what is queued, then
// joins the thread.
class Background
{
public:
    explicit Background(std::size_t capacity) : m_capacity(capacity), m_thread([this] { run(); }) {}
    ~Background()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool post(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.size() >= m_capacity) return false;
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
        return true;
    }
    // Returns once every job posted so far has run.
    void waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_jobs.empty() && !m_running; });
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return; // stopping, and nothing left
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = true;
            lock.unlock();
            job(); // jobs catch their own failures
            lock.lock();
            m_running = false;
            m_idle.notify_all();
        }
    }

    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace quillo::server
