#pragma once
// Named threads with cooperative interruption.
//
// interrupt() sets the thread's interrupt flag and wakes a Monitor wait or a
// Thread::sleep of that thread, which then fails with InterruptedException
// and clears the flag. Other blocking calls can take part by installing an
// interrupt action (InterruptAction) while they block.
//
// The full name is kept for the logs; the kernel's copy is cut to 15 bytes.
// A started thread keeps its Thread object alive until its body returns; it is
// never joined implicitly, so dropping the last handle of a running thread is
// safe (a daemon in the managed sense).
//
// join() returns only once the thread has wholly ended, including what runs
// after its body (the release of its captures, thread-local clean-up), so an
// owner that joins its threads before it returns from main() leaves nothing
// running into the process's teardown.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class Monitor;
class Thread;

// Per-thread state shared by the Thread object and the running thread. Exists
// for every thread that touches the layer, also threads not started by it.
class ThreadState {
public:
    explicit ThreadState(std::string name) : name_(std::move(name)) {}

    void interrupt();
    bool isInterrupted() const { return interrupted_.load(); }
    // Returns and clears the flag.
    bool testAndClearInterrupt() { return interrupted_.exchange(false); }

    std::string getName() const;
    void setName(const std::string& name);

    // The state of the calling thread.
    static const std::shared_ptr<ThreadState>& current();

private:
    friend class Monitor;
    friend class Thread;
    friend class InterruptAction;

    std::atomic<bool> interrupted_{false};
    mutable std::mutex mutex_;  // guards name_, waitingOn_, action_
    std::string name_;
    Monitor* waitingOn_ = nullptr;
    std::function<void()>* action_ = nullptr;
    std::condition_variable sleepCv_;
    std::weak_ptr<Thread> thread_;
};

// While alive, runs the given action when the current thread is interrupted
// (for example to close a socket a blocking read sits on). The action runs on
// the interrupting thread and must not take locks the blocked thread holds.
// Actions nest: an inner one replaces the outer one for its lifetime and puts
// it back when it ends. Create and destroy them in scope order on the thread
// they belong to.
class InterruptAction {
public:
    explicit InterruptAction(std::function<void()> action);
    ~InterruptAction();
    InterruptAction(const InterruptAction&) = delete;
    InterruptAction& operator=(const InterruptAction&) = delete;

private:
    std::function<void()> action_;
    std::shared_ptr<ThreadState> state_;
    std::function<void()>* outer_ = nullptr;
};

class Thread : public std::enable_shared_from_this<Thread> {
public:
    // A thread that runs body; use create() so the object is shared.
    static std::shared_ptr<Thread> create(std::function<void()> body, std::string name = {});

    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start();
    // Waits for the body to return. join(ms) waits at most ms (0: no limit)
    // and returns whether the thread has ended. Interruptible.
    void join();
    bool join(int64_t millis);

    void interrupt() { state_->interrupt(); }
    bool isInterrupted() const { return state_->isInterrupted(); }
    bool isAlive() const;
    bool isStarted() const { return started_.load(); }

    std::string getName() const { return state_->getName(); }
    // Renaming another thread shows in the logs from its next start; a thread
    // renaming itself shows at once.
    void setName(const std::string& name);
    bool isDaemon() const { return daemon_.load(); }
    void setDaemon(bool daemon) { daemon_.store(daemon); }

    // The calling thread's Thread object; one is made for threads that were
    // not started through this class.
    static std::shared_ptr<Thread> currentThread();
    // Returns and clears the calling thread's interrupt flag.
    static bool interrupted();
    // Sleeps ms milliseconds; fails with InterruptedException when interrupted.
    static void sleep(int64_t millis);
    // Fails with InterruptedException (clearing the flag) when the calling
    // thread has been interrupted.
    static void checkInterrupted();
    // Sets the calling thread's name (kernel, logs and Thread object).
    static void setCurrentName(const std::string& name);

protected:
    explicit Thread(std::string name);
    // The thread's work; the default runs the body given to create().
    virtual void run();

private:
    static void applyNameToCurrentThread(const std::string& name);
    void runOnThread();
    void joinNative();

    std::function<void()> body_;
    std::shared_ptr<ThreadState> state_;
    std::atomic<bool> started_{false};
    std::atomic<bool> daemon_{false};
    mutable std::mutex doneMutex_;
    std::condition_variable doneCv_;
    bool done_ = false;
    // The system thread, until joined; guarded by nativeMutex_.
    std::mutex nativeMutex_;
    std::thread native_;
    static std::atomic<int64_t> threadNumber_;
};

}  // namespace platform
