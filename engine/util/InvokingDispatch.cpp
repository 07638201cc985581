/*
 * Runs tasks through the dispatcher's own listener mechanism. The constructor registers an Invoker
 * for "invoke", invokeLater and invokeAndWait fire an InvokeEvent under that name, and the Invoker
 * passes it to the static invoke, which runs the task. The event's completion_ leaves PENDING
 * under the event's monitor, and invokeAndWait sleeps on that monitor until it does.
 */
#include "util/InvokingDispatch.h"

#include "platform/Exception.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <utility>

namespace util {

class InvokingDispatch::Invoker : public EventListener {
public:
    void invoke(const InvokeEvent& event) { InvokingDispatch::invoke(event); }

    static const ListenerMethods<Invoker>& listenerMethods() {
        static const auto table = ListenerMethods<Invoker>().add("invoke", &Invoker::invoke);
        return table;
    }
};

InvokeEvent::InvokeEvent(const InvokingDispatch* source, Task r) : EventObject(source), r_(std::move(r)) {
    if (!r_) throw platform::NullPointerException("task");
}

void InvokeEvent::notDelivered() const noexcept {
    try {
        platform::Synchronized sync(monitor_);
        // A FINISHED task keeps its state, so a late drop notice cannot make invokeAndWait fail.
        if (completion_ == Completion::PENDING) completion_ = Completion::DROPPED;
        monitor_.notifyAll();
    } catch (...) {
        // The monitor is this event's own and never held across a throw.
    }
}

InvokingDispatch::InvokingDispatch() : invoker_(std::make_shared<Invoker>()) {
    addListener(static_cast<const InvokingDispatch*>(this), invoker_, "invoke");
}

void InvokingDispatch::invokeLater(Task task) {
    fire(std::make_shared<InvokeEvent>(this, std::move(task)), "invoke");
}

void InvokingDispatch::invokeLater(std::shared_ptr<const InvokeEvent> event) {
    if (!event) throw platform::NullPointerException("event");
    if (event->getSource() != static_cast<const InvokingDispatch*>(this))
        throw platform::IllegalArgumentException("InvokingDispatch should be the InvokeEvent's source");
    fire(std::move(event), "invoke");
}

void InvokingDispatch::invokeAndWait(Task task) {
    if (isDispatchThread()) {
        // Waiting here would wait for ever: this thread is the one to run it.
        if (!task) throw platform::NullPointerException("task");
        try {
            task();
        } catch (...) {
            reportException(std::current_exception(), "invokeAndWait on the dispatch thread");
        }
        return;
    }
    // Shared ownership matters when an interrupted wait unwinds this frame: the event still
    // queued, and the monitor that invoke will signal, must outlive it.
    auto event = std::make_shared<InvokeEvent>(this, std::move(task));
    platform::Synchronized sync(event->monitor_);
    fire(event, "invoke");
    while (event->completion_ == InvokeEvent::Completion::PENDING) event->monitor_.wait();
    // FINISHED also covers a task that threw, so a drop is the one outcome raised here.
    if (event->completion_ == InvokeEvent::Completion::DROPPED)
        throw platform::IllegalStateException("The dispatcher dropped the task without running it. event=" +
                                              event->toString() + ",method=invoke");
}

void InvokingDispatch::invoke(const InvokeEvent& event) {
    // The signal sits in a destructor declared ahead of the call, so it follows the task on a
    // return and on a throw alike; the exception still travels on to the caller of invoke.
    struct Finish {
        const InvokeEvent& e;
        ~Finish() {
            platform::Synchronized sync(e.monitor_);
            e.completion_ = InvokeEvent::Completion::FINISHED;
            e.monitor_.notifyAll();
        }
    } finish{event};
    event.getRunnable()();
}

}  // namespace util
