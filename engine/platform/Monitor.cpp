#include "platform/Monitor.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

namespace platform {

void Monitor::lock() {
    if (ownedBySelf()) {
        ++count_;
        return;
    }
    if (!mutex_.try_lock()) {
        lockers_.fetch_add(1, std::memory_order_relaxed);
        mutex_.lock();
        lockers_.fetch_sub(1, std::memory_order_relaxed);
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    count_ = 1;
}

bool Monitor::try_lock() {
    if (ownedBySelf()) {
        ++count_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    count_ = 1;
    return true;
}

void Monitor::unlock() {
    if (!ownedBySelf()) throw IllegalMonitorStateException("current thread is not owner");
    if (--count_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
}

bool Monitor::isHeldByCurrentThread() const { return ownedBySelf(); }

bool Monitor::hasQueuedThreads() const { return lockers_.load(std::memory_order_relaxed) > 0; }

int32_t Monitor::getWaitQueueLength() const {
    std::lock_guard l(waitMutex_);
    return waiting_;
}

int32_t Monitor::getHoldCount() const { return ownedBySelf() ? count_ : 0; }

void Monitor::checkOwner(const char* what) const {
    if (!ownedBySelf())
        throw IllegalMonitorStateException(std::string("current thread is not owner (") + what + ")");
}

void Monitor::append(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    ++waiting_;
}

void Monitor::remove(Waiter* w) {
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    --waiting_;
}

void Monitor::wait() { doWait(nullptr); }

bool Monitor::wait(int64_t millis) {
    if (millis < 0) throw IllegalArgumentException("timeout value is negative");
    if (millis == 0) return doWait(nullptr);
    return waitUntil(Deadline::after(millis));
}

bool Monitor::waitFor(std::chrono::nanoseconds timeout) { return waitUntil(Deadline::after(timeout)); }

bool Monitor::waitUntil(std::chrono::steady_clock::time_point deadline) { return doWait(&deadline); }

bool Monitor::doWait(const std::chrono::steady_clock::time_point* deadline) {
    checkOwner("wait");
    const std::shared_ptr<ThreadState>& ts = ThreadState::current();
    if (ts->testAndClearInterrupt()) throw InterruptedException("wait interrupted");

    // Lock orders: the monitor before the thread's state, and the thread's
    // state before the wait list (the interrupting thread takes the last two
    // in that order and never the monitor).
    {
        std::lock_guard sl(ts->mutex_);
        ts->waitingOn_ = this;
    }
    Waiter w;
    w.thread = ts.get();
    const int32_t saved = count_;
    {
        std::unique_lock l(waitMutex_);
        // On the list before the monitor is let go: a notifier must own the
        // monitor, so none can come between and be missed.
        append(&w);
        count_ = 0;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();

        while (!w.notified && !ts->isInterrupted()) {
            if (deadline) {
                if (w.cv.wait_until(l, *deadline) == std::cv_status::timeout) break;
            } else {
                w.cv.wait(l);
            }
        }
        if (!w.notified) remove(&w);
    }
    // Taken back with the wait list let go: notifiers hold the monitor while
    // they take the list. Not counted as a locker: the thread is still in
    // wait().
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    count_ = saved;
    {
        std::lock_guard sl(ts->mutex_);
        ts->waitingOn_ = nullptr;
    }
    // A thread both notified and interrupted returns normally and keeps its
    // flag, so no notification is lost.
    if (!w.notified && ts->testAndClearInterrupt()) throw InterruptedException("wait interrupted");
    return w.notified;
}

bool Monitor::notify() {
    checkOwner("notify");
    std::lock_guard l(waitMutex_);
    Waiter* w = head_;
    if (!w) return false;
    remove(w);
    w->notified = true;
    w->cv.notify_one();
    return true;
}

void Monitor::notifyAll() {
    checkOwner("notifyAll");
    std::lock_guard l(waitMutex_);
    while (Waiter* w = head_) {
        remove(w);
        w->notified = true;
        w->cv.notify_one();
    }
}

void Monitor::wakeForInterrupt(ThreadState* thread) {
    std::lock_guard l(waitMutex_);
    for (Waiter* w = head_; w; w = w->next)
        if (w->thread == thread) w->cv.notify_one();
}

}  // namespace platform
