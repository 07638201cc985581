#pragma once
// A task that a NameableTimer runs once or repeatedly.
//
// Derive and implement run(), or wrap a callable with TimerTask::create. A task
// is scheduled at most once, on one timer; cancel() stops every execution that
// has not started yet (a running execution finishes). Tasks are shared: the
// timer keeps its own reference while the task is scheduled.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace util {

class NameableTimer;

class TimerTask {
public:
    virtual ~TimerTask() = default;
    TimerTask(const TimerTask&) = delete;
    TimerTask& operator=(const TimerTask&) = delete;

    // The work; runs on the timer's thread.
    virtual void run() = 0;

    // Prevents every later execution. True when that stopped at least one
    // scheduled execution (a one-shot task not yet run, or any repeating task);
    // false for a task never scheduled, already run once, or already cancelled.
    // May be called from run() itself.
    virtual bool cancel();

    // The wall-clock time (ms since the epoch) at which the most recent
    // execution was scheduled to start; for a repeating task called from run(),
    // the time of the current execution. Meaningless before the first execution.
    int64_t scheduledExecutionTime() const;

    // A task that runs the given callable.
    static std::shared_ptr<TimerTask> create(std::function<void()> body);

protected:
    TimerTask() = default;

private:
    friend class NameableTimer;
    enum class State { VIRGIN, SCHEDULED, EXECUTED, CANCELLED };

    mutable std::mutex lock_;  // guards every field below
    State state_ = State::VIRGIN;
    // Next start on the steady clock, in ms.
    int64_t nextExecutionTime_ = 0;
    // 0: once; > 0: fixed rate; < 0: fixed delay of -period_ ms.
    int64_t period_ = 0;
    // Wall-clock minus steady-clock ms, taken when the task was scheduled.
    int64_t wallOffset_ = 0;
};

}  // namespace util
