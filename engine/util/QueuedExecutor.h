#pragma once
// One worker thread that runs tasks one at a time, in the order they were
// queued. The worker is started by the first task and then waits for more.
//
// The queue is bounded: execute() waits (interruptibly) while it is full, so a
// producer that outruns the worker is held back instead of growing memory
// without limit.
//
// Stopping: shutdownNow() drops what is queued and interrupts the worker (a
// task blocked in an interruptible wait, sleep or connection read wakes with
// the interrupted failure); shutdown() lets the queued tasks run first. Both
// refuse further tasks. The destructor stops at once and waits for the worker,
// except when it runs on the worker itself (the worker then ends on its own
// after the current task).
//
// A task that throws is logged at error level and the worker goes on with the
// next one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class Thread;
}

namespace util {

class QueuedExecutor {
public:
    using Task = std::function<void()>;

    static constexpr size_t DEFAULT_MAX_QUEUED = 10000;

    // threadName: the worker's name in the logs.
    explicit QueuedExecutor(std::string threadName = "QueuedExecutor", size_t maxQueued = DEFAULT_MAX_QUEUED);
    ~QueuedExecutor();
    QueuedExecutor(const QueuedExecutor&) = delete;
    QueuedExecutor& operator=(const QueuedExecutor&) = delete;

    // Queues the task; waits while the queue is full. Fails with
    // platform::InterruptedException when the calling thread is interrupted
    // while it waits, platform::NullPointerException for an empty task, and
    // platform::IllegalStateException "Executor has been shut down" once
    // stopped (the task is not run), and "Queue full" when a task of this
    // executor queues another one on a full queue (only it could make room).
    void execute(Task task);

    // Takes no more tasks; the queued ones still run, then the worker ends.
    void shutdown();
    // Takes no more tasks, drops the queued ones and interrupts the worker.
    // Returns how many were dropped.
    size_t shutdownNow();
    // Waits at most millis ms (0: no limit) for the worker to end; true when
    // it has ended (or never started). Call after a shutdown. Interruptible.
    bool awaitTermination(int64_t millis);

    bool isShutdown() const;
    size_t getQueueSize() const;
    // Whether the calling thread is this executor's worker.
    bool isWorkerThread() const;
    // The worker, once started; null before the first task.
    std::shared_ptr<platform::Thread> getThread() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace util
