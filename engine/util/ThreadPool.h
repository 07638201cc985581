#pragma once
// Runs short tasks on reusable worker threads. A task goes to the worker that
// has been idle longest, or to a new worker when none is idle, so the number of
// workers is not bounded; a worker idle for the pool's time-out ends unless no
// more than minPoolSize workers are idle.
//
// Workers are named "Pooled Thread #<n>", n counting every worker the process
// has created; with the system property PROP_DISABLE set to "true" (any case)
// when a pool is made, that pool runs every task on a worker of its own named
// "Un-Pooled Thread #<n>" that ends after the task.
//
// A task that throws is logged at error level at the top of its worker, and
// that worker ends; later tasks go to other or new workers.
//
// Locks: the idle set's monitor is taken before a worker's own monitor (run, and
// a worker whose wait ran out); a worker that has finished a task takes its own
// monitor and then the idle set's. A finishing worker is never in the idle set,
// so the two orders never meet on the same pair.
//
// Destroying a pool closes it (see close). A pool must not be closed by one
// of its own workers. Workers share the pool's state (idle set, record,
// settings) rather than pointing at the pool object, so a worker that is
// still finishing when close() gave up waiting (interrupted) or when the pool
// is destroyed touches nothing freed. The default pool is never destroyed.

#include "platform/Monitor.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace util {

class ThreadPool {
public:
    static constexpr const char* PROP_DISABLE = "com.ravazivadazizod.util.ThreadPool.disable";
    static constexpr int64_t DEFAULT_TIMEOUT = 60000;

    using Task = std::function<void()>;

    class PooledThread;

    // minPoolSize 0, time-out DEFAULT_TIMEOUT ms.
    ThreadPool();
    ThreadPool(int32_t minPoolSize, int64_t timeoutMillis);
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool, made on the first call; all callers share it.
    static std::shared_ptr<ThreadPool> getDefault();

    // Runs the task on a worker and returns at once. Fails with
    // platform::IllegalStateException "closed" when the pool is closed and no
    // worker is idle, platform::NullPointerException for an empty task.
    void run(Task task);

    // Ends every worker and waits for them: idle ones at once, busy ones after
    // their task, and a worker that run() is still handing its first task to
    // once it has started. Later calls do nothing. Interrupting the caller
    // stops the wait early (the interruption stays set). Not from one of this
    // pool's workers (platform::IllegalStateException).
    void close();

    bool isClosed() const;
    bool isDisabled() const { return disabled_; }
    int32_t getMinPoolSize() const { return minPoolSize_; }
    int64_t getTimeout() const { return timeout_; }
    // Workers idle right now.
    int32_t getIdleCount() const;
    // Idle time-outs after which the worker stayed, the pool keeping
    // minPoolSize idle workers (tests and diagnostics).
    int64_t getIdleTimeoutsKept() const;

    // With a spare kept (off by default), a worker that takes a task while no
    // other worker is idle first starts one more worker, which waits idle
    // like any other (and leaves after the time-out when nothing comes). So
    // the caller of run() usually finds an idle worker, and the cost of
    // starting threads falls on the workers, not on the thread that hands
    // out the tasks. Set before the first run(). A subclass that keeps a
    // spare turns it off first thing in its destructor: a worker would
    // otherwise call its createThread while the subclass is being taken
    // apart (turning it off waits for a call under way).
    void setKeepSpare(bool keep);
    bool getKeepSpare() const;
    // Workers started as spares so far (tests and diagnostics).
    int64_t getSparesStarted() const;

    // Workers created so far by all pools of the process.
    static int32_t getThreadsCreated() { return threadsCreated_.load(); }

protected:
    // Creates (does not start) a worker for this pool. Subclasses replace it to
    // make workers of their own type.
    virtual std::shared_ptr<PooledThread> createThread();

private:
    friend class PooledThread;
    // Everything the workers use; shared with them.
    struct State;

    std::shared_ptr<State> state_;
    const int64_t timeout_;
    const int32_t minPoolSize_;
    const bool disabled_;

    static std::atomic<int32_t> threadsCreated_;
};

// A worker of a ThreadPool: runs the tasks handed to it, waits idle in the
// pool between them and ends after the pool's time-out, on close, or when its
// task throws.
class ThreadPool::PooledThread : public platform::Thread {
public:
    ~PooledThread() override = default;

    // Under the worker's monitor: stores the task and wakes the worker.
    virtual void setRunnable(Task task);

protected:
    // Names the worker and takes over the daemon flag of the calling thread.
    // The worker keeps the pool's shared state, not the pool.
    explicit PooledThread(ThreadPool& pool);

    void run() override;

    // Guards r_ and done_.
    platform::Monitor monitor_;
    bool done_;
    Task r_;

private:
    friend class ThreadPool;
    friend struct ThreadPool::State;
    static std::string nextName(const ThreadPool& pool);
    // Runs one task and returns true when the worker goes on.
    bool runTask(Task task);
    // With the pool keeping a spare, starts one when no worker is idle.
    void startSpareIfNoneIdle();

    const std::shared_ptr<State> pool_;
};

}  // namespace util
