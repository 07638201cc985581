#pragma once
// Defers work on a target until nothing that uses the target exists any more.
//
// Callers register accessors of a target (objects that read it, such as an
// opened stream or an entry handed out for a stored file). An accessor is
// observed through shared ownership: track() takes the accessor and returns the
// handle through which it is to be used; when the last copy of that handle
// goes away the tracker drops its reference to the accessor and posts a notice
// naming the handle. The tracker's watcher thread takes the notices, and once
// a target's last accessor is gone, hands the target's queued tasks, in the
// order queued, to a BoundedExecutor over the default ThreadPool. Work queued
// for a target without live accessors runs at once.
//
// Targets are hash-map keys (equal targets are the same target) held by value
// while they have accessors or queued tasks.
//
// Locks: the tracker's monitor guards the tables; notices are taken and tasks
// handed to the executor without it, so a task may use the tracker.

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
#include <unordered_set>
#include <utility>
#include <vector>

namespace util {

// The parts of every tracker that do not depend on the target type.
class ObjectTrackerBase {
public:
    // Identifies one track() call; notices name it.
    using Handle = uint64_t;

    // Receives one notice per tracked accessor that has ceased to exist. Shared
    // with the accessors' handles, which may outlive the tracker.
    class ReferenceQueue {
    public:
        void enqueue(Handle handle) noexcept;
        // Waits for the next notice; platform::InterruptedException when the
        // calling thread is interrupted.
        Handle remove();

    private:
        platform::Monitor monitor_;
        std::deque<Handle> notices_;
    };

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
        : rq(std::make_shared<ReferenceQueue>()), executor(ThreadPool::getDefault(), maxSlots) {
        refWatcher = std::make_shared<ReferenceWatcher>(*this);
        refWatcher->start();
    }

    // Closes the tracker (pending tasks are dropped) and waits for the watcher.
    virtual ~ObjectTracker() {
        try {
            bool wasClosed = false;
            {
                platform::Synchronized sync(monitor_);
                wasClosed = closed;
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
        platform::Synchronized sync(monitor_);
        if (closed) throw platform::IllegalStateException("closed");
        const Handle handle = nextHandle_++;
        targets.emplace(handle, target);
        accessors[target].insert(handle);
        monitor_.notifyAll();
        T* raw = accessor.get();
        return std::shared_ptr<T>(raw, [queue = rq, handle, owned = std::move(accessor)](T*) mutable {
            owned.reset();
            queue->enqueue(handle);
        });
    }

    // True while the target has at least one live tracked accessor.
    bool isReachable(const Target& target) const {
        platform::Synchronized sync(monitor_);
        return accessors.count(target) != 0;
    }

    // Runs the task once the target has no live tracked accessor: at once (on
    // the calling thread's behalf, waiting for a free slot) when it has none
    // now. Fails with platform::IllegalStateException "closed" after close.
    void invokeWhenUnreachable(const Target& target, Task task) {
        if (!task) throw platform::NullPointerException("task");
        {
            platform::Synchronized sync(monitor_);
            if (closed) throw platform::IllegalStateException("closed");
            if (accessors.count(target) != 0) {
                std::vector<Task>& list = tasks[target];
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
        std::unordered_map<Target, std::vector<Task>, Hash, KeyEqual> dropped;
        {
            platform::Synchronized sync(monitor_);
            closed = true;
            targets.clear();
            accessors.clear();
            if (runPending) {
                for (auto& entry : tasks) {
                    for (Task& t : entry.second) pending.push_back(std::move(t));
                }
            }
            dropped.swap(tasks);
            monitor_.notifyAll();
            refWatcher->interrupt();
        }
        // Handed over without the monitor: waiting for a slot while holding it
        // would deadlock against a running task that uses the tracker.
        for (Task& t : pending) executor.execute(std::move(t));
    }

    bool isClosed() const {
        platform::Synchronized sync(monitor_);
        return closed;
    }

protected:
    std::shared_ptr<ReferenceQueue> rq;
    std::unordered_map<Target, std::vector<Task>, Hash, KeyEqual> tasks;
    std::unordered_map<Handle, Target> targets;
    std::unordered_map<Target, std::unordered_set<Handle>, Hash, KeyEqual> accessors;
    BoundedExecutor executor;
    std::shared_ptr<ReferenceWatcher> refWatcher;
    bool closed = false;

private:
    // The watcher's body.
    void watch() {
        for (;;) {
            {
                platform::Synchronized sync(monitor_);
                while (accessors.empty()) {
                    if (closed) return;
                    try {
                        monitor_.wait();
                    } catch (const platform::InterruptedException&) {
                    }
                }
            }
            Handle handle = 0;
            try {
                handle = rq->remove();
            } catch (const platform::InterruptedException&) {
                continue;
            }
            std::vector<Task> due;
            {
                platform::Synchronized sync(monitor_);
                auto t = targets.find(handle);
                if (t == targets.end()) continue;  // forgotten by close
                Target target = std::move(t->second);
                targets.erase(t);
                auto a = accessors.find(target);
                if (a != accessors.end()) {
                    a->second.erase(handle);
                    if (a->second.empty()) {
                        accessors.erase(a);
                        auto list = tasks.find(target);
                        if (list != tasks.end()) {
                            due = std::move(list->second);
                            tasks.erase(list);
                        }
                    }
                }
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

    mutable platform::Monitor monitor_;
    Handle nextHandle_ = 1;
};

}  // namespace util
