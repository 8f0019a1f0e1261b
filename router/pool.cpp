/*
 * Runs queued jobs on detached threads that share one mutex-guarded queue and the counts of live
 * and waiting workers. submit queues a job, then wakes a waiting worker or starts a thread; work
 * takes jobs from the front until its wait times out or the pool stops with nothing queued. The
 * destructor waits for the live count to reach zero.
 */
#include "router/pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace router {

BlockingPool::BlockingPool(std::chrono::milliseconds retire_after)
    : m_retire_after(retire_after)
{
}

BlockingPool::~BlockingPool()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_job_ready.notify_all();
    m_worker_ended.wait(lock, [this] { return m_workers == 0; });
}

bool BlockingPool::submit(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(job));
    // The idle count drops only once a woken worker holds the lock again, so jobs still queued
    // count against it: with 2 idle, a second queued job wakes a worker, a third starts a thread.
    if (m_queue.size() <= m_idle) {
        m_job_ready.notify_one();
        return true;
    }
    ++m_workers;
    try {
        std::thread(&BlockingPool::work, this).detach();
    } catch (const std::system_error&) {
        --m_workers;
        if (m_workers == 0) {
            // A worker leaves only on an empty queue, so with none left the back is the job just
            // added.
            m_queue.pop_back();
            return false;
        }
        // A busy worker takes the job once it is free.
    }
    return true;
}

std::size_t BlockingPool::workers() const
{
    std::lock_guard lock(m_mutex);
    return m_workers;
}

std::size_t BlockingPool::idle_workers() const
{
    std::lock_guard lock(m_mutex);
    return m_idle;
}

void BlockingPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Looked at before the stop flag, so jobs queued when the destructor starts still run.
        if (m_queue.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            const bool woken = m_job_ready.wait_for(
                lock, m_retire_after, [this] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woken)
                break;
            continue;
        }
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        // Destroys the job's captures while unlocked: a capture's destructor that calls submit
        // would otherwise deadlock.
        job = nullptr;
        lock.lock();
    }
    --m_workers;
    // Notified under the lock: the destructor cannot return before this thread lets go.
    m_worker_ended.notify_all();
}

BlockingPool& blocking_pool()
{
    // Never destroyed: detached workers may still be waiting when static destructors run.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}
