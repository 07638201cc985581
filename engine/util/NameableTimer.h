#pragma once
// A timer: one background thread that runs scheduled TimerTasks one after the
// other, in the order of their due times (tasks due at the same time in the
// order they were scheduled). The thread carries a name chosen by the creator
// so that every timer of the engine can be told apart in thread lists and logs.
//
// Scheduling follows the usual timer rules:
//  - schedule(task, delay) / schedule(task, time): once.
//  - schedule(task, delay, period): fixed delay; each run starts period ms
//    after the previous one started, so late runs shift later ones.
//  - scheduleAtFixedRate(task, delay, period): fixed rate; runs are due at
//    first + n * period, and late runs are caught up one after the other.
// A task that throws is logged at error level and the timer goes on with its
// other tasks (a repeating task keeps its schedule): one failing task must not
// silence a timer shared by many components.
//
// A cancelled task leaves the queue when its due time comes, or earlier when
// the queue is purged. Scheduling purges on its own whenever the queue has
// doubled since the last purge (and holds at least PURGE_MIN_ENTRIES), so a
// timer that sees many tasks scheduled far ahead and cancelled (time-outs
// that are mostly called off) holds at most about twice its live tasks.
//
// cancel() drops every scheduled task and ends the thread after the task that
// is running, if any. Destroying the timer cancels it and then waits for a
// running task to finish, unless the destructor runs on the timer's own thread;
// so do not destroy a timer while holding a lock that its tasks take. Timers
// shared by the whole process are deliberately never destroyed.

#include "util/SourceLocation.h"
#include "util/TimerTask.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Thread;
}

namespace util {

class NameableTimer {
public:
    // A timer whose thread is named `name`; a daemon thread when isDaemon.
    NameableTimer(const std::string& name, bool isDaemon);
    // The same, as a daemon.
    explicit NameableTimer(const std::string& name);
    virtual ~NameableTimer();
    NameableTimer(const NameableTimer&) = delete;
    NameableTimer& operator=(const NameableTimer&) = delete;

    // Failures of every schedule form:
    //  platform::NullPointerException       task is null
    //  platform::IllegalArgumentException   "Negative delay." / "Non-positive period." /
    //                                       "Illegal execution time." (a time before the epoch,
    //                                       or a delay whose first run overflows the clock)
    //  platform::IllegalStateException      "Timer already cancelled." /
    //                                       "Task already scheduled or cancelled"
    void schedule(const std::shared_ptr<TimerTask>& task, int64_t delayMillis);
    void schedule(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point time);
    void schedule(const std::shared_ptr<TimerTask>& task, int64_t delayMillis, int64_t periodMillis);
    void schedule(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point firstTime,
                  int64_t periodMillis);
    void scheduleAtFixedRate(const std::shared_ptr<TimerTask>& task, int64_t delayMillis, int64_t periodMillis);
    void scheduleAtFixedRate(const std::shared_ptr<TimerTask>& task,
                             std::chrono::system_clock::time_point firstTime, int64_t periodMillis);

    // Drops all scheduled tasks; the thread ends after a running task. Later
    // schedule calls fail. Repeating it does nothing. Virtual, with the
    // caller's location, for timers shared by many users that refuse to be
    // cancelled by one of them (they name the caller in their warning).
    virtual void cancel(util::SourceLocation where = util::SourceLocation::current());
    // Removes cancelled tasks from the queue; returns how many.
    int32_t purge();
    // Entries in the queue, cancelled ones not yet dropped included (tests
    // and diagnostics).
    size_t getQueuedCount() const;

    static constexpr size_t PURGE_MIN_ENTRIES = 64;

    // The timer's thread (for its name, daemon flag, interruption in tests).
    std::shared_ptr<platform::Thread> getThread() const;

private:
    class Queue;

    // when: a delay in ms, or (absolute) a wall-clock time in ms since the epoch.
    void sched(const std::shared_ptr<TimerTask>& task, bool absolute, int64_t when, int64_t period);
    void scheduleDelay(const std::shared_ptr<TimerTask>& task, int64_t delayMillis, int64_t period);
    void scheduleTime(const std::shared_ptr<TimerTask>& task, std::chrono::system_clock::time_point time,
                      int64_t period);

    // Shared with the thread, which may outlive this object by the task it runs.
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<platform::Thread> thread_;
};

}  // namespace util
