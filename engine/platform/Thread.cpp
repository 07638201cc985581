/*
 * Starts, names, interrupts and joins system threads through a ThreadState shared by the Thread
 * object and the running thread. A started thread goes through runOnThread(), which installs that
 * state as the current one, runs the body, then sets done_ and wakes the joiners. An interrupt
 * raises the flag first, then wakes whatever the state records the thread as blocked in. Threads
 * begun elsewhere get a state on first use, and a Thread object when they ask for one.
 */
#include "platform/Thread.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/ThreadNamePatternLayout.h"

#include <log4cxx/mdc.h>

#include <pthread.h>
#include <thread>

namespace platform {

std::atomic<int64_t> Thread::threadNumber_{0};

namespace {

thread_local std::shared_ptr<ThreadState> currentState;
// Holds the Thread object made for a thread that this layer did not start.
thread_local std::shared_ptr<Thread> adoptedThread;

std::string kernelName() {
    char buf[64] = {0};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "Thread";
    return buf;
}

log4cxx::LoggerPtr threadLog() {
    static log4cxx::LoggerPtr log = Logging::getLogger("platform.Thread");
    return log;
}

}  // namespace

const std::shared_ptr<ThreadState>& ThreadState::current() {
    if (!currentState) currentState = std::make_shared<ThreadState>(kernelName());
    return currentState;
}

void ThreadState::interrupt() {
    // The flag goes up before the lock is taken: sleep() tests it with mutex_ held until its wait
    // begins, so it either sees the flag or is already waiting when the notify comes.
    interrupted_.store(true);
    std::lock_guard l(mutex_);
    if (waitingOn_) waitingOn_->wakeForInterrupt(this);
    // Runs with mutex_ held, so ~InterruptAction() cannot finish in the middle of it, and the
    // action must not call getName() or setName() on this state.
    if (action_) (*action_)();
    sleepCv_.notify_all();
}

std::string ThreadState::getName() const {
    std::lock_guard l(mutex_);
    return name_;
}

void ThreadState::setName(const std::string& name) {
    std::lock_guard l(mutex_);
    name_ = name;
}

// An interrupt that came earlier does not run the action, so the owner must test the flag after
// creating it and before blocking, as join() does in its wait condition.
InterruptAction::InterruptAction(std::function<void()> action)
    : action_(std::move(action)), state_(ThreadState::current()) {
    std::lock_guard l(state_->mutex_);
    outer_ = state_->action_;
    state_->action_ = &action_;
}

InterruptAction::~InterruptAction() {
    std::lock_guard l(state_->mutex_);
    state_->action_ = outer_;
}

Thread::Thread(std::string name) {
    if (name.empty()) name = "Thread-" + std::to_string(threadNumber_.fetch_add(1));
    state_ = std::make_shared<ThreadState>(std::move(name));
}

std::shared_ptr<Thread> Thread::create(std::function<void()> body, std::string name) {
    std::shared_ptr<Thread> t(new Thread(std::move(name)));
    t->body_ = std::move(body);
    t->state_->thread_ = t;
    return t;
}

void Thread::run() {
    if (body_) body_();
}

void Thread::start() {
    // Adopted threads are refused too, as currentThread() marks them started.
    if (started_.exchange(true)) throw IllegalStateException("Thread already started: " + getName());
    auto self = shared_from_this();
    // Threads of a subclass are not made by create(); currentThread() on them
    // must still find this object (its daemon flag, its type).
    if (state_->thread_.expired()) state_->thread_ = self;
    // Held until native_ is assigned, since the new thread may finish, and a joiner reach
    // joinNative(), before that.
    std::lock_guard l(nativeMutex_);
    native_ = std::thread([self] { self->runOnThread(); });
}

Thread::~Thread() {
    std::lock_guard l(nativeMutex_);
    if (!native_.joinable()) return;
    // The last owner is the thread itself (nobody joined it): it ends on its own.
    if (native_.get_id() == std::this_thread::get_id()) {
        native_.detach();
    } else {
        // Only reached once the thread has let go of this object, at its very end.
        native_.join();
    }
}

void Thread::joinNative() {
    std::lock_guard l(nativeMutex_);
    if (native_.joinable() && native_.get_id() != std::this_thread::get_id()) native_.join();
}

void Thread::runOnThread() {
    currentState = state_;
    applyNameToCurrentThread(state_->getName());
    // An exception leaving a std::thread function would terminate the process; caught here, it is
    // logged and joiners still see a normal end.
    try {
        run();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(threadLog(), "Exception in thread \"" << getName() << "\" " << describe(e));
    } catch (...) {
        LOG4CXX_ERROR(threadLog(), "Exception in thread \"" << getName() << "\" of unknown type");
    }
    // Last use of the logging library before the joiner may go on (and the
    // process end under us).
    log4cxx::MDC::clear();
    {
        std::lock_guard l(doneMutex_);
        done_ = true;
    }
    doneCv_.notify_all();
    currentState.reset();
}

bool Thread::isAlive() const {
    if (!started_.load()) return false;
    std::lock_guard l(doneMutex_);
    return !done_;
}

void Thread::join() { join(0); }

bool Thread::join(int64_t millis) {
    if (millis < 0) throw IllegalArgumentException("timeout value is negative");
    if (!started_.load()) return true;
    const auto& ts = ThreadState::current();
    if (ts.get() == state_.get()) throw IllegalStateException("a thread cannot join itself");
    // Declared before the lock below so that it is destroyed after it. An interrupter holds the
    // state's mutex while the action waits for doneMutex_; taking the two in the opposite order
    // here could deadlock.
    InterruptAction wake([this] {
        std::lock_guard l(doneMutex_);
        doneCv_.notify_all();
    });
    std::unique_lock l(doneMutex_);
    auto finished = [&] { return done_ || ts->isInterrupted(); };
    if (millis == 0) {
        doneCv_.wait(l, finished);
    } else {
        doneCv_.wait_until(l, Deadline::after(millis), finished);
    }
    // If the body has ended as well, join succeeds and the interrupt flag stays set for the
    // caller's next check.
    if (!done_ && ts->testAndClearInterrupt()) throw InterruptedException("join interrupted");
    if (!done_) return false;
    l.unlock();
    // The body has returned; wait for the rest of the thread's end too.
    joinNative();
    return true;
}

void Thread::setName(const std::string& name) {
    state_->setName(name);
    // The helper acts on its caller, so another thread's new name is only stored.
    if (ThreadState::current().get() == state_.get()) applyNameToCurrentThread(name);
}

std::shared_ptr<Thread> Thread::currentThread() {
    const auto& ts = ThreadState::current();
    if (auto t = ts->thread_.lock()) return t;
    std::shared_ptr<Thread> t(new Thread(ts->getName()));
    // Swaps the state made by the constructor for the thread's existing one. That state points
    // back only weakly, so adoptedThread keeps the object alive between calls.
    t->state_ = ts;
    t->started_ = true;
    ts->thread_ = t;
    adoptedThread = t;
    return t;
}

bool Thread::interrupted() { return ThreadState::current()->testAndClearInterrupt(); }

void Thread::checkInterrupted() {
    if (interrupted()) throw InterruptedException("interrupted");
}

void Thread::sleep(int64_t millis) {
    if (millis < 0) throw IllegalArgumentException("timeout value is negative");
    const auto& ts = ThreadState::current();
    const auto deadline = Deadline::after(millis);
    std::unique_lock l(ts->mutex_);
    while (!ts->isInterrupted()) {
        // A timeout returns without another look at the flag, so an interrupt arriving just then
        // stays pending. A flag set before the call fails at once, even for 0 ms.
        if (ts->sleepCv_.wait_until(l, deadline) == std::cv_status::timeout) return;
    }
    ts->interrupted_.store(false);
    throw InterruptedException("sleep interrupted");
}

void Thread::setCurrentName(const std::string& name) {
    ThreadState::current()->setName(name);
    applyNameToCurrentThread(name);
}

void Thread::applyNameToCurrentThread(const std::string& name) {
    // The kernel keeps at most 15 bytes; the logs get the whole name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    log4cxx::MDC::put(ThreadNamePatternLayout::THREAD_NAME_KEY, name);
}

}  // namespace platform
