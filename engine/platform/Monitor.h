#pragma once
// A re-entrant monitor: the lock of an object with wait, timed wait, notify and
// notify-all. The owner may lock it again; wait() gives up every level of
// re-entry while it waits and takes them all back before it returns. Waits are
// interruptible through Thread::interrupt, and then fail with
// InterruptedException (the interrupt flag is cleared).
//
// A condition variable over a recursive mutex cannot do this: a thread waiting
// with the mutex held twice keeps it locked and every notifier deadlocks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

class ThreadState;

class Monitor {
public:
    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor() = default;

    // BasicLockable/Lockable, so std::unique_lock<Monitor> and
    // std::scoped_lock work too.
    void lock();
    void unlock();
    bool try_lock();

    bool isHeldByCurrentThread() const;
    // Whether some thread is blocked in lock() waiting for this monitor (not
    // counting threads in wait()). A snapshot, for tests and diagnostics.
    bool hasQueuedThreads() const;
    // Threads in wait() on this monitor that no notify has reached yet. A
    // snapshot, for tests and diagnostics.
    int32_t getWaitQueueLength() const;
    // Levels of re-entry the current thread holds (0 when it is not the owner).
    int32_t getHoldCount() const;

    // Waits until notified or interrupted. Must be the owner.
    void wait();
    // Waits at most millis ms (0 means no limit, as in wait()). Returns false
    // when the time ran out without a notification. Time-outs of any size are
    // safe: the deadline saturates (see Deadline).
    bool wait(int64_t millis);
    bool waitFor(std::chrono::nanoseconds timeout);
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Wakes one waiter / every waiter. Must be the owner.
    void notify();
    void notifyAll();

private:
    friend class ThreadState;
    struct Waiter {
        ThreadState* thread = nullptr;
        std::condition_variable cv;
        bool notified = false;
    };

    // Wait with an optional deadline; true when notified.
    bool doWait(const std::chrono::steady_clock::time_point* deadline);
    void checkOwner(const char* what) const;
    // Called by Thread::interrupt to wake the given thread's wait, if any.
    void wakeForInterrupt(ThreadState* thread);

    mutable std::mutex mutex_;
    std::condition_variable lockFree_;
    std::thread::id owner_;
    int32_t count_ = 0;
    int32_t lockers_ = 0;  // threads blocked in lock()
    std::list<Waiter*> waiters_;
};

// Holds a monitor for a scope: `Synchronized sync(monitor);`.
class Synchronized {
public:
    explicit Synchronized(Monitor& monitor) : monitor_(monitor) { monitor_.lock(); }
    ~Synchronized() { monitor_.unlock(); }
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

private:
    Monitor& monitor_;
};

}  // namespace platform
