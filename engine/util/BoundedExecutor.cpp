#include "util/BoundedExecutor.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <string>
#include <utility>

namespace util {

struct BoundedExecutor::Slots {
    explicit Slots(int32_t max) : maxSlots(max) {}

    // Under the monitor.
    bool full() const { return maxSlots != -1 && usedSlots >= maxSlots; }
    void release() {
        platform::Synchronized sync(monitor);
        --usedSlots;
        monitor.notifyAll();
    }

    // Waits under the monitor while every slot is in use, counted in waiting.
    void awaitSlot() {
        ++waiting;
        struct Count {
            int32_t& n;
            ~Count() { --n; }
        } count{waiting};
        while (full()) monitor.wait();
    }

    mutable platform::Monitor monitor;  // guards usedSlots and waiting
    const int32_t maxSlots;
    int32_t usedSlots = 0;
    int32_t waiting = 0;
};

BoundedExecutor::BoundedExecutor(std::shared_ptr<ThreadPool> pool, int32_t maxSlots) : pool_(std::move(pool)) {
    if (!pool_) throw platform::NullPointerException("pool");
    // 0 or a negative bound other than -1 would make every call wait for ever.
    if (maxSlots == 0 || maxSlots < -1)
        throw platform::IllegalArgumentException("maxSlots must be positive or -1: " + std::to_string(maxSlots));
    slots_ = std::make_shared<Slots>(maxSlots);
}

void BoundedExecutor::waitForAvailableSlot() {
    platform::Synchronized sync(slots_->monitor);
    slots_->awaitSlot();
}

void BoundedExecutor::execute(Task task) {
    if (!task) throw platform::NullPointerException("task");
    {
        platform::Synchronized sync(slots_->monitor);
        slots_->awaitSlot();
        ++slots_->usedSlots;
    }
    std::shared_ptr<Slots> slots = slots_;
    auto wrapper = [slots, task = std::move(task)] {
        // Gives the slot back however the task ends; its exception goes on to
        // the worker.
        struct Release {
            Slots& s;
            ~Release() { s.release(); }
        } release{*slots};
        task();
    };
    try {
        pool_->run(std::move(wrapper));
    } catch (...) {
        slots_->release();
        throw;
    }
}

int32_t BoundedExecutor::getMaxSlots() const { return slots_->maxSlots; }

int32_t BoundedExecutor::getUsedSlots() const {
    platform::Synchronized sync(slots_->monitor);
    return slots_->usedSlots;
}

int32_t BoundedExecutor::getWaitingCount() const {
    platform::Synchronized sync(slots_->monitor);
    return slots_->waiting;
}

}  // namespace util
