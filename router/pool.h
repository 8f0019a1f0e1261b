#pragma once

// The pool for blocking work. A request may wait on a silent server for as long as its
// socket time-outs allow, so the pool never caps its size: a job that finds no idle worker
// gets a new thread, and workers idle for longer than the retire limit end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace router {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds retire_after = std::chrono::seconds(30));
    /// Waits until every queued and running job has ended.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Runs `job` on an idle worker or a new one. False (the job dropped) only when no
    /// thread could be started and no worker is left to take it. A job's exception is
    /// swallowed; callers catch their own.
    bool submit(std::function<void()> job);

    /// Workers alive now, and those of them waiting for a job.
    std::size_t workers() const;
    std::size_t idle_workers() const;

private:
    void work();

    const std::chrono::milliseconds m_retire_after;
    mutable std::mutex m_mutex;
    std::condition_variable m_job_ready;
    std::condition_variable m_worker_ended;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_workers = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

/// The process's pool; it lives until the process ends.
BlockingPool& blocking_pool();

}
