#pragma once
// A re-entrant monitor: the lock of an object with wait, timed wait, notify and
// notify-all. The owner may lock it again; wait() gives up every level of
// re-entry while it waits and takes them all back before it returns. Waits are
// interruptible through Thread::interrupt, and then fail with
// InterruptedException (the interrupt flag is cleared).
//
// A condition variable over a recursive mutex cannot do this: a thread waiting
// with the mutex held twice keeps it locked and every notifier deadlocks.
//
// The lock itself is a plain mutex with the owner beside it in an atomic, so
// taking a free monitor, re-entering it and letting it go cost one atomic
// operation each and no other lock; a contended lock() sleeps in the mutex,
// never spins on a second lock. Waiting threads are kept in a list of nodes on
// their own stacks, guarded by a small lock of their own that is held only
// briefly and never while the monitor is being taken: Thread::interrupt reaches
// a waiter through that list without taking the monitor, so it may be called
// by the monitor's owner, or while some other thread holds the monitor for
// long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    // Wakes one waiter / every waiter. Must be the owner. notify() tells
    // whether it reached a waiter: a waiter that an interrupt wakes leaves
    // the wait list without the monitor, so a queue length read before
    // cannot tell.
    bool notify();
    void notifyAll();

private:
    friend class ThreadState;
    // One thread in wait(): a node of the wait list, on that thread's stack.
    struct Waiter {
        ThreadState* thread = nullptr;
        std::condition_variable cv;
        bool notified = false;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    // Wait with an optional deadline; true when notified.
    bool doWait(const std::chrono::steady_clock::time_point* deadline);
    void checkOwner(const char* what) const;
    bool ownedBySelf() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // The wait list, under waitMutex_.
    void append(Waiter* w);
    void remove(Waiter* w);
    // Called by Thread::interrupt to wake the given thread's wait, if any.
    void wakeForInterrupt(ThreadState* thread);

    std::mutex mutex_;  // the monitor's lock: held while some thread owns it
    // The owner, or no thread. Only the owner stores its own id, and clears it
    // before it lets go of mutex_, so a thread that reads its own id here (even
    // without ordering) is the owner, and any other value means it is not.
    std::atomic<std::thread::id> owner_{};
    int32_t count_ = 0;                  // levels held; touched by the owner only
    std::atomic<int32_t> lockers_{0};    // threads blocked in lock()

    mutable std::mutex waitMutex_;       // guards the wait list and each node's notified
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    int32_t waiting_ = 0;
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
