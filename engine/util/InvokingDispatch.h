#pragma once
// A dispatcher that also runs tasks on its dispatch thread, queued behind the
// events fired so far: invokeLater() returns at once, invokeAndWait() returns
// when the task has ended.
//
// Locks: invokeAndWait takes the task event's monitor before the dispatcher's
// (through fire); the dispatch thread takes only the event's monitor, after
// the task, so the completion signal cannot come before the caller waits.

#include "util/InvokeEvent.h"
#include "util/ReflectiveEventDispatch.h"

#include <functional>
#include <memory>

namespace util {

class InvokingDispatch : public ReflectiveEventDispatch {
public:
    using Task = std::function<void()>;

    InvokingDispatch();
    ~InvokingDispatch() override = default;

    // Fires a new InvokeEvent for the task under "invoke".
    void invokeLater(Task task);
    // The event's source must be this dispatcher (platform::IllegalArgumentException
    // "InvokingDispatch should be the InvokeEvent's source").
    void invokeLater(std::shared_ptr<const InvokeEvent> event);

    // Runs the task on the dispatch thread and returns when it has ended; on the
    // dispatch thread itself the task runs at once. The task's exception does
    // not reach the caller: it is reported like a listener's. An interruption
    // of the wait is raised (platform::InterruptedException); a task whose
    // event the dispatcher dropped unrun (its thread was interrupted, or the
    // "invoke" registration was removed) fails with platform::IllegalStateException.
    void invokeAndWait(Task task);

    // The listener operation the dispatch thread calls: runs the event's task,
    // then signals its end on the event's monitor, also when the task throws.
    static void invoke(const InvokeEvent& event);

private:
    // The registered listener. A separate object rather than the dispatcher
    // itself, so that a dispatcher destroyed on its own thread leaves no
    // dangling listener behind for the events still queued.
    class Invoker;
    std::shared_ptr<Invoker> invoker_;
};

}  // namespace util
