#pragma once
// Runs tasks on a ThreadPool with at most maxSlots of them running at once;
// execute() waits for a free slot. Waiting callers are all woken when a slot
// frees and whichever gets the lock first takes it: there is no first-come
// order.
//
// The slot count lives in state shared with the wrapped tasks, so a task that
// is still running when the executor is destroyed gives its slot back safely.

#include "util/ThreadPool.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class BoundedExecutor {
public:
    using Task = std::function<void()>;

    // maxSlots > 0, or -1 for no limit; anything else fails with
    // platform::IllegalArgumentException, and a null pool with
    // platform::NullPointerException.
    BoundedExecutor(std::shared_ptr<ThreadPool> pool, int32_t maxSlots);
    BoundedExecutor(const BoundedExecutor&) = delete;
    BoundedExecutor& operator=(const BoundedExecutor&) = delete;

    // Waits (without limit, interruptibly: platform::InterruptedException) for a
    // free slot and hands the task to the pool. The slot is given back when the
    // task ends, also when it throws; when the pool refuses the task the slot is
    // given back at once and the pool's failure reaches the caller.
    void execute(Task task);

    // Waits while every slot is in use.
    void waitForAvailableSlot();

    int32_t getMaxSlots() const;
    int32_t getUsedSlots() const;
    // Callers waiting for a slot right now (in execute or waitForAvailableSlot).
    int32_t getWaitingCount() const;
    const std::shared_ptr<ThreadPool>& getPool() const { return pool_; }

private:
    struct Slots;

    std::shared_ptr<ThreadPool> pool_;
    std::shared_ptr<Slots> slots_;
};

}  // namespace util
