#include "platform/Monitor.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Thread.h"

#include <algorithm>

namespace platform {

void Monitor::lock() {
    const auto self = std::this_thread::get_id();
    std::unique_lock l(mutex_);
    if (owner_ == self) {
        ++count_;
        return;
    }
    if (count_ != 0) {
        ++lockers_;
        lockFree_.wait(l, [this] { return count_ == 0; });
        --lockers_;
    }
    owner_ = self;
    count_ = 1;
}

bool Monitor::try_lock() {
    const auto self = std::this_thread::get_id();
    std::lock_guard l(mutex_);
    if (owner_ == self) {
        ++count_;
        return true;
    }
    if (count_ != 0) return false;
    owner_ = self;
    count_ = 1;
    return true;
}

void Monitor::unlock() {
    std::lock_guard l(mutex_);
    if (owner_ != std::this_thread::get_id() || count_ == 0)
        throw IllegalMonitorStateException("current thread is not owner");
    if (--count_ == 0) {
        owner_ = std::thread::id();
        lockFree_.notify_one();
    }
}

bool Monitor::isHeldByCurrentThread() const {
    std::lock_guard l(mutex_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
}

bool Monitor::hasQueuedThreads() const {
    std::lock_guard l(mutex_);
    return lockers_ > 0;
}

int32_t Monitor::getWaitQueueLength() const {
    std::lock_guard l(mutex_);
    return static_cast<int32_t>(waiters_.size());
}

int32_t Monitor::getHoldCount() const {
    std::lock_guard l(mutex_);
    return owner_ == std::this_thread::get_id() ? count_ : 0;
}

void Monitor::checkOwner(const char* what) const {
    if (!isHeldByCurrentThread())
        throw IllegalMonitorStateException(std::string("current thread is not owner (") + what + ")");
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

    // Lock order: the thread's own state before this monitor's mutex (the
    // interrupting thread takes them in that order too).
    {
        std::lock_guard sl(ts->mutex_);
        ts->waitingOn_ = this;
    }
    Waiter w;
    w.thread = ts.get();
    {
        std::unique_lock l(mutex_);
        waiters_.push_back(&w);
        const int32_t saved = count_;
        count_ = 0;
        owner_ = std::thread::id();
        lockFree_.notify_one();

        while (!w.notified && !ts->isInterrupted()) {
            if (deadline) {
                if (w.cv.wait_until(l, *deadline) == std::cv_status::timeout) break;
            } else {
                w.cv.wait(l);
            }
        }
        if (!w.notified) waiters_.remove(&w);

        lockFree_.wait(l, [this] { return count_ == 0; });
        owner_ = std::this_thread::get_id();
        count_ = saved;
    }
    {
        std::lock_guard sl(ts->mutex_);
        ts->waitingOn_ = nullptr;
    }
    // A thread both notified and interrupted returns normally and keeps its
    // flag, so no notification is lost.
    if (!w.notified && ts->testAndClearInterrupt()) throw InterruptedException("wait interrupted");
    return w.notified;
}

void Monitor::notify() {
    checkOwner("notify");
    std::lock_guard l(mutex_);
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->notified = true;
    w->cv.notify_one();
}

void Monitor::notifyAll() {
    checkOwner("notifyAll");
    std::lock_guard l(mutex_);
    for (Waiter* w : waiters_) {
        w->notified = true;
        w->cv.notify_one();
    }
    waiters_.clear();
}

void Monitor::wakeForInterrupt(ThreadState* thread) {
    std::lock_guard l(mutex_);
    for (Waiter* w : waiters_)
        if (w->thread == thread) w->cv.notify_one();
}

}  // namespace platform
