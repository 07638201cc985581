/*
 * Implements the parts of a task that do not depend on the timer's queue: cancelling, working out
 * when a run was due, and wrapping a callable.
 */
#include "util/TimerTask.h"

#include <cstdint>
#include <utility>

namespace util {

namespace {

class FunctionTimerTask : public TimerTask {
public:
    explicit FunctionTimerTask(std::function<void()> body) : body_(std::move(body)) {}
    void run() override {
        // An empty callable is skipped, since invoking it would throw std::bad_function_call.
        if (body_) body_();
    }

private:
    std::function<void()> body_;
};

}  // namespace

bool TimerTask::cancel() {
    std::lock_guard l(lock_);
    // Read before the overwrite below, so a second call returns false.
    const bool prevented = state_ == State::SCHEDULED;
    state_ = State::CANCELLED;
    return prevented;
}

int64_t TimerTask::scheduledExecutionTime() const {
    std::lock_guard l(lock_);
    // A repeating task has already been moved on to its next start when it runs.
    const int64_t back = period_ < 0 ? -period_ : period_;
    int64_t steady = 0;
    int64_t wall = 0;
    if (__builtin_sub_overflow(nextExecutionTime_, back, &steady)) steady = INT64_MIN;
    // Addition overflows only when both operands share a sign, so the sign of steady picks the
    // limit.
    if (__builtin_add_overflow(steady, wallOffset_, &wall)) wall = steady < 0 ? INT64_MIN : INT64_MAX;
    return wall;
}

std::shared_ptr<TimerTask> TimerTask::create(std::function<void()> body) {
    return std::make_shared<FunctionTimerTask>(std::move(body));
}

}  // namespace util
