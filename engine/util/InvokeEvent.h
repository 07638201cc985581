#pragma once
// A task for an InvokingDispatch to run on its dispatch thread. The task's end
// is signalled on the event's own monitor, which invokeAndWait waits on.

#include "platform/Monitor.h"
#include "util/EventObject.h"

#include <functional>

namespace util {

class InvokingDispatch;

class InvokeEvent : public EventObject {
public:
    using Task = std::function<void()>;

    // Fails with platform::NullPointerException for an empty task.
    InvokeEvent(const InvokingDispatch* source, Task r);

    const Task& getRunnable() const { return r_; }
    platform::Monitor& getMonitor() const { return monitor_; }

    // The dispatcher dropped the event without running the task: wakes a
    // caller of invokeAndWait, which then fails instead of waiting for ever.
    void notDelivered() const noexcept override;

private:
    friend class InvokingDispatch;
    enum class Completion { PENDING, FINISHED, DROPPED };

    Task r_;
    mutable platform::Monitor monitor_;
    mutable Completion completion_ = Completion::PENDING;  // guarded by monitor_
};

}  // namespace util
