#include "io/InputStreamTracker.h"

#include "io/AccessEvent.h"
#include "io/AccessListener.h"
#include "io/AutoCloseInputStream.h"
#include "io/BetterFilterInputStream.h"
#include "io/TrackedInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "util/InvokeEvent.h"
#include "util/InvokingDispatch.h"

#include <atomic>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.InputStreamTracker");
    return log;
}

const void* key(const AccessSource* source) { return static_cast<const void*>(source); }

}  // namespace

class InputStreamTracker::Core {
public:
    // A task waiting for the count to reach zero. `lost` tells a waiter that
    // its task will never run (the dispatcher refused it); empty for tasks
    // nobody waits for.
    struct CloseTask {
        std::shared_ptr<const util::InvokeEvent> event;
        std::function<void(std::exception_ptr)> lost;
    };

    Core(std::shared_ptr<util::InvokingDispatch> d, const AccessSource* source)
        : dispatch(std::move(d)), eventSource(source) {}

    // Under the lock: runs the task now when nothing is open, else queues it.
    void enqueue(CloseTask task);
    // Hands every queued task to the dispatcher (under the lock); returns the
    // ones it refused, with the error, for the caller to report after the lock.
    std::vector<std::pair<CloseTask, std::exception_ptr>> drainLocked();

    const std::shared_ptr<util::InvokingDispatch> dispatch;
    const AccessSource* const eventSource;

    mutable platform::Monitor monitor;  // guards the fields below
    std::deque<CloseTask> closeTasks;
    int32_t streamCount = 0;
    bool detached = false;  // the tracker is gone
};

void InputStreamTracker::Core::enqueue(CloseTask task) {
    platform::Synchronized sync(monitor);
    if (streamCount > 0) {
        closeTasks.push_back(std::move(task));
    } else {
        dispatch->invokeLater(task.event);
    }
}

std::vector<std::pair<InputStreamTracker::Core::CloseTask, std::exception_ptr>>
InputStreamTracker::Core::drainLocked() {
    std::vector<std::pair<CloseTask, std::exception_ptr>> refused;
    while (!closeTasks.empty()) {
        CloseTask task = std::move(closeTasks.front());
        closeTasks.pop_front();
        try {
            dispatch->invokeLater(task.event);
        } catch (...) {
            refused.emplace_back(std::move(task), std::current_exception());
        }
    }
    return refused;
}

InputStreamTracker::InputStreamTracker(std::shared_ptr<util::InvokingDispatch> dispatch)
    : InputStreamTracker(std::move(dispatch), nullptr) {}

InputStreamTracker::InputStreamTracker(std::shared_ptr<util::InvokingDispatch> dispatch, const AccessSource* source) {
    if (!dispatch) throw platform::NullPointerException("dispatch");
    core_ = std::make_shared<Core>(std::move(dispatch), source ? source : this);
}

InputStreamTracker::~InputStreamTracker() {
    std::deque<Core::CloseTask> dropped;
    {
        platform::Synchronized sync(core_->monitor);
        core_->detached = true;
        dropped.swap(core_->closeTasks);
    }
    if (!dropped.empty()) {
        LOG4CXX_DEBUG(logger(), "Discarding " << dropped.size() << " close tasks of a destroyed tracker with "
                                              << getStreamCount() << " open streams");
    }
    for (Core::CloseTask& task : dropped) {
        if (task.lost) {
            task.lost(std::make_exception_ptr(platform::IllegalStateException("The stream tracker was destroyed")));
        }
    }
}

std::shared_ptr<platform::InputStream> InputStreamTracker::track(std::shared_ptr<platform::InputStream> in) {
    if (!in) throw platform::NullPointerException("in");
    std::shared_ptr<TrackedInputStream> t(new TrackedInputStream(std::move(in), core_));
    // Made before the lock: the source's text may take the source's own lock.
    auto event = std::make_shared<AccessEvent>(core_->eventSource, t.get(), BetterFilterInputStream::describe(*t));
    {
        platform::Synchronized sync(core_->monitor);
        ++core_->streamCount;
        core_->dispatch->fire(std::move(event), "accessorOpened");
    }
    return std::make_shared<AutoCloseInputStream>(std::move(t));
}

void InputStreamTracker::removeStream(Core& core, const TrackedInputStream& stream) {
    bool detached;
    {
        platform::Synchronized sync(core.monitor);
        detached = core.detached;
    }
    std::shared_ptr<AccessEvent> event;
    if (!detached) {
        event = std::make_shared<AccessEvent>(core.eventSource, &stream, BetterFilterInputStream::describe(stream));
    }

    std::exception_ptr failure;
    std::vector<std::pair<Core::CloseTask, std::exception_ptr>> refused;
    {
        platform::Synchronized sync(core.monitor);
        if (core.streamCount == 0)
            throw platform::IllegalStateException("Attempted to decrement stream count below zero");
        --core.streamCount;
        // Only a failed fire may stop what follows: the close tasks must still
        // be handed over (or their waiters told), or waitForClosed would hang.
        if (event && !core.detached) {
            try {
                core.dispatch->fire(std::move(event), "accessorClosed");
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (core.streamCount == 0) refused = core.drainLocked();
    }
    for (auto& [task, error] : refused) {
        if (!failure) failure = error;
        if (task.lost) task.lost(error);
    }
    if (failure) std::rethrow_exception(failure);
}

bool InputStreamTracker::hasOpenStreams() const { return getStreamCount() > 0; }

int32_t InputStreamTracker::getStreamCount() const {
    platform::Synchronized sync(core_->monitor);
    return core_->streamCount;
}

void InputStreamTracker::addAccessListener(const std::shared_ptr<AccessListener>& listener) {
    core_->dispatch->addListener(key(core_->eventSource), listener, AccessListener::EVENTS);
}

void InputStreamTracker::removeAccessListener(const std::shared_ptr<AccessListener>& listener) {
    core_->dispatch->removeListener(key(core_->eventSource), listener, AccessListener::EVENTS);
}

void InputStreamTracker::invokeWhenClosed(Task task) {
    invokeWhenClosed(std::make_shared<util::InvokeEvent>(core_->dispatch.get(), std::move(task)));
}

void InputStreamTracker::invokeWhenClosed(std::shared_ptr<const util::InvokeEvent> event) {
    if (!event) throw platform::NullPointerException("event");
    if (event->getSource() != static_cast<const util::InvokingDispatch*>(core_->dispatch.get()))
        throw platform::IllegalArgumentException("InvokingDispatch should be the InvokeEvent's source");
    core_->enqueue(Core::CloseTask{std::move(event), {}});
}

void InputStreamTracker::waitForClosed() {
    if (core_->dispatch->isDispatchThread())
        throw platform::IllegalStateException("waitForClosed() cannot be called from the event dispatch thread.");

    // The monitor of the event is signalled both after its task ran and when
    // the dispatcher drops it unrun; the task's own mark tells them apart.
    struct Outcome {
        std::atomic<bool> ran{false};
        std::exception_ptr lost;  // guarded by the event's monitor
    };
    auto outcome = std::make_shared<Outcome>();
    auto event = std::make_shared<util::InvokeEvent>(core_->dispatch.get(), [outcome] { outcome->ran = true; });
    auto lost = [outcome, event](std::exception_ptr error) {
        platform::Synchronized sync(event->getMonitor());
        outcome->lost = std::move(error);
        event->getMonitor().notifyAll();
    };

    // Held from before the task can run, so its signal cannot come too early.
    platform::Synchronized sync(event->getMonitor());
    core_->enqueue(Core::CloseTask{event, lost});
    while (!outcome->ran && !outcome->lost) {
        event->getMonitor().wait();
        if (!outcome->ran && !outcome->lost) {
            throw platform::IllegalStateException("The dispatcher dropped the task without running it. event=" +
                                                  event->toString() + ",method=invoke");
        }
    }
    if (outcome->lost && !outcome->ran) std::rethrow_exception(outcome->lost);
}

const AccessSource* InputStreamTracker::getEventSource() const { return core_->eventSource; }

const std::shared_ptr<util::InvokingDispatch>& InputStreamTracker::getDispatch() const { return core_->dispatch; }

}  // namespace io
