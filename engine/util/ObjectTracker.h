#pragma once
// Defers work on a target until nothing that uses the target exists any more.
//
// Callers register accessors of a target (objects that read it, such as an
// opened stream or an entry handed out for a stored file). An accessor is
// observed through shared ownership: track() takes the accessor and returns the
// handle through which it is to be used; when the last copy of that handle
// goes away the tracker drops its reference to the accessor and strikes the
// handle off its tables, on the thread that let go. Once a target's last
// accessor is gone, its queued tasks (if any), in the order queued, are passed
// to the tracker's watcher thread, which hands them to a BoundedExecutor over
// the default ThreadPool. Work queued for a target without live accessors
// runs at once.
//
// The tracker is on the path of every read of a stored file, so an accessor
// that comes and goes costs one short lock and wakes no thread unless work
// waits for its target.
//
// Targets are hash-map keys (equal targets are the same target) held by value
// while they have accessors or queued tasks.
//
// Locks: the tracker's monitor guards the tables; tasks are handed to the
// executor without it, so a task may use the tracker.

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "util/BoundedExecutor.h"
#include "util/ThreadPool.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util {

// The parts of every tracker that do not depend on the target type.
class ObjectTrackerBase {
public:
    static log4cxx::LoggerPtr logger();
};

template <class Target, class Hash = std::hash<Target>, class KeyEqual = std::equal_to<Target>>
class ObjectTracker : public ObjectTrackerBase {
public:
    using Task = std::function<void()>;

    // The watcher thread "ObjectTracker Reference Watcher" (a daemon).
    class ReferenceWatcher : public platform::Thread {
    public:
        explicit ReferenceWatcher(ObjectTracker& tracker)
            : platform::Thread("ObjectTracker Reference Watcher"), tracker_(tracker) {
            setDaemon(true);
        }

    protected:
        void run() override { tracker_.watch(); }

    private:
        ObjectTracker& tracker_;
    };

    // At most maxSlots tasks run at once (-1: no limit).
    explicit ObjectTracker(int32_t maxSlots)
        : executor(ThreadPool::getDefault(), maxSlots), state_(std::make_shared<State>()) {
        refWatcher = std::make_shared<ReferenceWatcher>(*this);
        refWatcher->start();
    }

    // Closes the tracker (pending tasks are dropped) and waits for the watcher.
    virtual ~ObjectTracker() {
        try {
            bool wasClosed = false;
            {
                platform::Synchronized sync(state_->monitor);
                wasClosed = state_->closed;
            }
            if (!wasClosed) close(false);
            refWatcher->join();
        } catch (const platform::InterruptedException&) {
            platform::Thread::currentThread()->interrupt();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Could not close the tracker: " << platform::describe(e));
        }
    }

    ObjectTracker(const ObjectTracker&) = delete;
    ObjectTracker& operator=(const ObjectTracker&) = delete;

    // Registers the accessor as a user of the target and returns the handle to
    // use it through: the accessor counts as gone once the last copy of the
    // returned pointer is released (other owners of `accessor` do not count, so
    // hand out only the returned one). Fails with platform::IllegalStateException
    // "closed" after close, platform::NullPointerException for a null accessor.
    template <class T>
    std::shared_ptr<T> track(const Target& target, std::shared_ptr<T> accessor) {
        if (!accessor) throw platform::NullPointerException("accessor");
        Tracked* tracked;
        {
            platform::Synchronized sync(state_->monitor);
            if (state_->closed) throw platform::IllegalStateException("closed");
            tracked = &*state_->accessors.try_emplace(target).first;
            ++tracked->second.live;
        }
        T* raw = accessor.get();
        // The handle keeps the tables alive, not the tracker: it may outlive it.
        // Its record stays where it is while it counts an accessor (nodes of
        // the map never move), and close() forgets records only with the
        // tracker closed for good, which release() checks first.
        return std::shared_ptr<T>(raw, [state = state_, tracked, owned = std::move(accessor)](T*) mutable {
            owned.reset();
            released(*state, tracked);
        });
    }

    // True while the target has at least one live tracked accessor.
    bool isReachable(const Target& target) const {
        platform::Synchronized sync(state_->monitor);
        return state_->accessors.count(target) != 0;
    }

    // Runs the task once the target has no live tracked accessor: at once (on
    // the calling thread's behalf, waiting for a free slot) when it has none
    // now. Fails with platform::IllegalStateException "closed" after close.
    void invokeWhenUnreachable(const Target& target, Task task) {
        if (!task) throw platform::NullPointerException("task");
        {
            platform::Synchronized sync(state_->monitor);
            if (state_->closed) throw platform::IllegalStateException("closed");
            auto a = state_->accessors.find(target);
            if (a != state_->accessors.end()) {
                std::vector<Task>& list = a->second.tasks;
                if (list.empty()) list.reserve(10);
                list.push_back(std::move(task));
                return;
            }
        }
        executor.execute(std::move(task));
    }

    // Stops the tracker for good: with runPending the queued tasks are handed
    // to the executor (waiting for free slots), otherwise they are dropped.
    void close(bool runPending) {
        std::vector<Task> pending;
        // Dropped tasks release what they hold after the monitor is released.
        Accessors dropped;
        std::deque<std::vector<Task>> droppedDue;
        {
            State& s = *state_;
            platform::Synchronized sync(s.monitor);
            s.closed = true;
            if (runPending) {
                // Those whose accessors are gone already were due first.
                for (auto& list : s.due) {
                    for (Task& t : list) pending.push_back(std::move(t));
                }
                for (auto& entry : s.accessors) {
                    for (Task& t : entry.second.tasks) pending.push_back(std::move(t));
                }
            }
            dropped.swap(s.accessors);
            droppedDue.swap(s.due);
            s.monitor.notifyAll();
            refWatcher->interrupt();
        }
        // Handed over without the monitor: waiting for a slot while holding it
        // would deadlock against a running task that uses the tracker.
        for (Task& t : pending) executor.execute(std::move(t));
    }

    bool isClosed() const {
        platform::Synchronized sync(state_->monitor);
        return state_->closed;
    }

protected:
    BoundedExecutor executor;
    std::shared_ptr<ReferenceWatcher> refWatcher;

private:
    // A target with live accessors: how many, and the tasks waiting for the
    // last of them to go.
    struct Accessor {
        size_t live = 0;
        std::vector<Task> tasks;
    };
    using Accessors = std::unordered_map<Target, Accessor, Hash, KeyEqual>;
    using Tracked = typename Accessors::value_type;

    // The tables, shared with the handles handed out.
    struct State {
        platform::Monitor monitor;
        bool closed = false;
        // A record exists exactly while its target has live accessors.
        Accessors accessors;
        // Task lists whose target has lost its last accessor, oldest first,
        // for the watcher to hand over.
        std::deque<std::vector<Task>> due;
    };

    // A handle is gone: counts it off, and passes its target's tasks to the
    // watcher when it was the target's last accessor. Runs wherever the last
    // copy of a handle goes, so it never throws.
    static void released(State& s, Tracked* tracked) noexcept {
        try {
            platform::Synchronized sync(s.monitor);
            if (s.closed) return;  // close forgot every record
            if (--tracked->second.live != 0) return;
            std::vector<Task> tasks = std::move(tracked->second.tasks);
            // By position: the key lives in the record being erased.
            s.accessors.erase(s.accessors.find(tracked->first));
            if (tasks.empty()) return;
            s.due.push_back(std::move(tasks));
            s.monitor.notifyAll();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Could not release an accessor: " << platform::describe(e));
        }
    }

    // The watcher's body.
    void watch() {
        State& s = *state_;
        for (;;) {
            std::vector<Task> due;
            {
                platform::Synchronized sync(s.monitor);
                while (s.due.empty()) {
                    if (s.closed) return;
                    try {
                        s.monitor.wait();
                    } catch (const platform::InterruptedException&) {
                    }
                }
                due = std::move(s.due.front());
                s.due.pop_front();
            }
            for (Task& task : due) {
                try {
                    executor.execute(std::move(task));
                } catch (const platform::InterruptedException&) {
                    // Interrupted while waiting for a slot: this task is dropped.
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(logger(), "Could not start a deferred task: " << platform::describe(e));
                }
            }
        }
    }

    const std::shared_ptr<State> state_;
};

}  // namespace util
