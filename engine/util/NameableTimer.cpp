#include "util/NameableTimer.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <vector>

namespace util {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.NameableTimer");
    return log;
}

int64_t steadyNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t wallNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<int64_t> timerNumber{0};

}  // namespace

// The scheduled tasks, shared by the timer object and its thread.
class NameableTimer::Queue {
public:
    struct Entry {
        int64_t time;
        uint64_t seq;  // keeps tasks due at the same time in scheduling order
        std::shared_ptr<TimerTask> task;
        bool operator<(const Entry& o) const { return time != o.time ? time < o.time : seq < o.seq; }
    };

    void insert(int64_t time, std::shared_ptr<TimerTask> task) { entries_.insert(Entry{time, seq_++, std::move(task)}); }

    // Takes the cancelled tasks out of the queue into dropped, which the
    // caller destroys once the monitor is released. Under the monitor.
    int32_t purgeInto(std::vector<std::shared_ptr<TimerTask>>& dropped) {
        int32_t removed = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            bool cancelled = false;
            {
                std::lock_guard taskLock(it->task->lock_);
                cancelled = it->task->state_ == TimerTask::State::CANCELLED;
            }
            if (cancelled) {
                dropped.push_back(it->task);
                it = entries_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        purgeMark_ = std::max(PURGE_MIN_ENTRIES, 2 * entries_.size());
        return removed;
    }

    // Wall-clock minus steady-clock ms. Sampled once and kept while the wall
    // clock is not set, so that tasks scheduled for the same wall-clock time get
    // the same due time (and keep their scheduling order). Under the monitor.
    int64_t wallOffset(int64_t steady) {
        const int64_t current = wallNow() - steady;
        if (current - wallOffset_ > 1000 || wallOffset_ - current > 1000) wallOffset_ = current;
        return wallOffset_;
    }

    void mainLoop();

    platform::Monitor monitor_;  // guards everything below
    std::set<Entry> entries_;
    uint64_t seq_ = 0;
    // The queue's size at which scheduling purges it next.
    size_t purgeMark_ = PURGE_MIN_ENTRIES;
    bool newTasksMayBeScheduled_ = true;
    int64_t wallOffset_ = wallNow() - steadyNow();
};

void NameableTimer::Queue::mainLoop() {
    for (;;) {
        // Declared before the lock so that a task whose last owner is this
        // loop is destroyed without the queue's lock held.
        std::shared_ptr<TimerTask> candidate;
        std::shared_ptr<TimerTask> task;
        {
            platform::Synchronized sync(monitor_);
            while (entries_.empty() && newTasksMayBeScheduled_) {
                try {
                    monitor_.wait();
                } catch (const platform::InterruptedException&) {
                    // Only cancel() ends the timer.
                }
            }
            if (entries_.empty()) return;

            auto first = entries_.begin();
            candidate = first->task;
            const int64_t now = steadyNow();
            int64_t executionTime = 0;
            bool fired = false;
            {
                std::lock_guard taskLock(candidate->lock_);
                if (candidate->state_ == TimerTask::State::CANCELLED) {
                    entries_.erase(first);
                    continue;
                }
                executionTime = candidate->nextExecutionTime_;
                fired = executionTime <= now;
                if (fired) {
                    entries_.erase(first);
                    const int64_t period = candidate->period_;
                    if (period == 0) {
                        candidate->state_ = TimerTask::State::EXECUTED;
                    } else {
                        // Fixed delay counts from now, fixed rate from the due time.
                        // Far-future runs saturate: a repeating task whose next run
                        // lies beyond the clock's range simply never runs again.
                        const int64_t next = period < 0 ? platform::Deadline::addMillis(now, -period)
                                                        : platform::Deadline::addMillis(executionTime, period);
                        candidate->nextExecutionTime_ = next;
                        insert(next, candidate);
                    }
                }
            }
            if (!fired) {
                try {
                    monitor_.waitUntil(platform::Deadline::atMillis(executionTime));
                } catch (const platform::InterruptedException&) {
                }
                continue;
            }
            task = std::move(candidate);
        }
        try {
            task->run();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Timer task failed: " << platform::describe(e));
        } catch (...) {
            LOG4CXX_ERROR(logger(), "Timer task failed with an exception of unknown type");
        }
    }
}

NameableTimer::NameableTimer(const std::string& name) : NameableTimer(name, true) {}

NameableTimer::NameableTimer(const std::string& name, bool isDaemon) : queue_(std::make_shared<Queue>()) {
    std::shared_ptr<Queue> queue = queue_;
    thread_ = platform::Thread::create([queue] { queue->mainLoop(); },
                                       "Timer-" + std::to_string(timerNumber.fetch_add(1)));
    thread_->setDaemon(isDaemon);
    try {
        thread_->setName(name);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Could not name Timer thread" << ": " << platform::describe(e));
    }
    thread_->start();
}

NameableTimer::~NameableTimer() {
    cancel();
    if (platform::Thread::currentThread() == thread_) return;
    try {
        thread_->join();
    } catch (const platform::InterruptedException&) {
        // Keep the interruption for the caller; the thread ends on its own.
        platform::Thread::currentThread()->interrupt();
    } catch (...) {
    }
}

void NameableTimer::schedule(const std::shared_ptr<TimerTask>& task, int64_t delayMillis) {
    scheduleDelay(task, delayMillis, 0);
}

void NameableTimer::schedule(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point time) {
    scheduleTime(task, time, 0);
}

void NameableTimer::schedule(const std::shared_ptr<TimerTask>& task, int64_t delayMillis, int64_t periodMillis) {
    if (periodMillis <= 0) throw platform::IllegalArgumentException("Non-positive period.");
    scheduleDelay(task, delayMillis, -periodMillis);
}

void NameableTimer::schedule(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point firstTime,
                             int64_t periodMillis) {
    if (periodMillis <= 0) throw platform::IllegalArgumentException("Non-positive period.");
    scheduleTime(task, firstTime, -periodMillis);
}

void NameableTimer::scheduleAtFixedRate(const std::shared_ptr<TimerTask>& task, int64_t delayMillis,
                                        int64_t periodMillis) {
    if (periodMillis <= 0) throw platform::IllegalArgumentException("Non-positive period.");
    scheduleDelay(task, delayMillis, periodMillis);
}

void NameableTimer::scheduleAtFixedRate(const std::shared_ptr<TimerTask>& task,
                                        std::chrono::system_clock::time_point firstTime, int64_t periodMillis) {
    if (periodMillis <= 0) throw platform::IllegalArgumentException("Non-positive period.");
    scheduleTime(task, firstTime, periodMillis);
}

void NameableTimer::scheduleDelay(const std::shared_ptr<TimerTask>& task, int64_t delayMillis, int64_t period) {
    if (delayMillis < 0) throw platform::IllegalArgumentException("Negative delay.");
    sched(task, false, delayMillis, period);
}

void NameableTimer::scheduleTime(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point time,
                                 int64_t period) {
    using namespace std::chrono;
    const int64_t wall = duration_cast<milliseconds>(time.time_since_epoch()).count();
    if (wall < 0) throw platform::IllegalArgumentException("Illegal execution time.");
    sched(task, true, wall, period);
}

void NameableTimer::sched(const std::shared_ptr<TimerTask>& task, bool absolute, int64_t when, int64_t period) {
    if (!task) throw platform::NullPointerException("task");
    std::vector<std::shared_ptr<TimerTask>> dropped;  // destroyed after the lock is released
    // A delay whose first run lies beyond the wall clock's millisecond range
    // is refused rather than clamped: a clamped task would be accepted and
    // then never run.
    if (!absolute && platform::Deadline::overflows(wallNow(), when))
        throw platform::IllegalArgumentException("Illegal execution time.");
    platform::Synchronized sync(queue_->monitor_);
    if (!queue_->newTasksMayBeScheduled_) throw platform::IllegalStateException("Timer already cancelled.");
    const int64_t now = steadyNow();
    const int64_t offset = queue_->wallOffset(now);
    if (!absolute && platform::Deadline::overflows(now, when))
        throw platform::IllegalArgumentException("Illegal execution time.");
    const int64_t steadyTime =
        absolute ? platform::Deadline::addMillis(when, -offset) : platform::Deadline::addMillis(now, when);
    {
        std::lock_guard taskLock(task->lock_);
        if (task->state_ != TimerTask::State::VIRGIN)
            throw platform::IllegalStateException("Task already scheduled or cancelled");
        task->nextExecutionTime_ = steadyTime;
        task->period_ = period;
        task->wallOffset_ = offset;
        task->state_ = TimerTask::State::SCHEDULED;
    }
    queue_->insert(steadyTime, task);
    // Wake the thread when the new task is the first one due.
    if (queue_->entries_.begin()->task == task) queue_->monitor_.notify();
    // Amortised: a purge costs the queue's size and comes once the queue has
    // doubled since the last one.
    if (queue_->entries_.size() >= queue_->purgeMark_) queue_->purgeInto(dropped);
}

void NameableTimer::cancel(SourceLocation) {
    std::set<Queue::Entry> dropped;  // destroyed after the lock is released
    platform::Synchronized sync(queue_->monitor_);
    queue_->newTasksMayBeScheduled_ = false;
    dropped.swap(queue_->entries_);
    queue_->monitor_.notify();
}

int32_t NameableTimer::purge() {
    std::vector<std::shared_ptr<TimerTask>> dropped;  // destroyed after the lock is released
    platform::Synchronized sync(queue_->monitor_);
    return queue_->purgeInto(dropped);
}

size_t NameableTimer::getQueuedCount() const {
    platform::Synchronized sync(queue_->monitor_);
    return queue_->entries_.size();
}

std::shared_ptr<platform::Thread> NameableTimer::getThread() const { return thread_; }

}  // namespace util
