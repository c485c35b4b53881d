/*
 * Lends connections out of a mutex-guarded vector and takes them back by scope. take() moves a
 * connection into a Lease, waiting on the condition variable while the vector is empty; the
 * Lease's destructor hands it to giveBack(), which wakes one waiter. A Lease refers to its pool,
 * so the pool must outlive it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillo::server {

// A fixed set of database connections shared by the worker threads; a caller waits while all are in use.
template <typename Conn> class Pool
{
public:
    explicit Pool(std::vector<std::unique_ptr<Conn>> conns) : m_free(std::move(conns)) {}

    class Lease
    {
    public:
        Lease(Pool& pool, std::unique_ptr<Conn> conn) : m_pool(pool), m_conn(std::move(conn)) {}
        // The moved-from lease is left with a null connection, so its destructor returns nothing
        // and the connection comes back once.
        Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_conn(std::move(other.m_conn)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease()
        {
            if (m_conn) m_pool.giveBack(std::move(m_conn));
        }
        Conn& operator*() { return *m_conn; }
        Conn* operator->() { return m_conn.get(); }

    private:
        Pool& m_pool;
        std::unique_ptr<Conn> m_conn;
    };

    // Waits at most `wait`; nullopt when no connection came free in time.
    std::optional<Lease> take(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, wait, [&] { return !m_free.empty(); })) return std::nullopt;
        // Taken from the back, where giveBack() puts it: the connection returned last is reused
        // first.
        auto conn = std::move(m_free.back());
        m_free.pop_back();
        return Lease(*this, std::move(conn));
    }

    // Waits without a limit, unlike the overload above.
    Lease take()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_free.empty(); });
        auto conn = std::move(m_free.back());
        m_free.pop_back();
        return Lease(*this, std::move(conn));
    }

private:
    void giveBack(std::unique_ptr<Conn> conn)
    {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(conn));
        }
        m_cv.notify_one();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<Conn>> m_free;
};

} // namespace quillo::server
