#include "util/QueuedExecutor.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"

#include <deque>

namespace util {

namespace {
log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.util.QueuedExecutor");
    return l;
}
}  // namespace

// Shared by the executor and its worker, which may still be finishing a task
// when the executor is gone.
struct QueuedExecutor::State {
    std::string threadName;
    size_t maxQueued;
    mutable platform::Monitor monitor;
    std::deque<Task> queue;
    bool shutdown = false;
    std::shared_ptr<platform::Thread> worker;

    // Runs on the worker: takes tasks until stopped and drained.
    static void run(const std::shared_ptr<State>& self) {
        for (;;) {
            Task task;
            {
                platform::Synchronized sync(self->monitor);
                while (self->queue.empty() && !self->shutdown) {
                    try {
                        self->monitor.wait();
                    } catch (const platform::InterruptedException&) {
                        // Only shutdownNow interrupts us; the loop looks at the flag.
                    }
                }
                if (self->queue.empty()) return;
                task = std::move(self->queue.front());
                self->queue.pop_front();
                self->monitor.notifyAll();  // room for a waiting producer
            }
            try {
                task();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(logger(), "Task of " << self->threadName << " failed: " << platform::describe(e));
            } catch (...) {
                LOG4CXX_ERROR(logger(), "Task of " << self->threadName << " failed with an unknown error");
            }
            // An interruption meant for the task just run must not reach the next one.
            platform::Thread::interrupted();
        }
    }
};

QueuedExecutor::QueuedExecutor(std::string threadName, size_t maxQueued) : state_(std::make_shared<State>()) {
    if (maxQueued == 0) throw platform::IllegalArgumentException("maxQueued must be positive");
    state_->threadName = std::move(threadName);
    state_->maxQueued = maxQueued;
}

QueuedExecutor::~QueuedExecutor() {
    try {
        shutdownNow();
        if (!isWorkerThread()) {
            std::shared_ptr<platform::Thread> worker = getThread();
            if (worker) worker->join();
        }
    } catch (...) {
        // An interrupted join leaves the worker to end on its own; it holds
        // only the shared state.
    }
}

void QueuedExecutor::execute(Task task) {
    if (!task) throw platform::NullPointerException("task");
    std::shared_ptr<platform::Thread> toStart;
    {
        platform::Synchronized sync(state_->monitor);
        while (!state_->shutdown && state_->queue.size() >= state_->maxQueued) {
            // Only the worker makes room: waiting for it on itself never ends.
            if (state_->worker && state_->worker == platform::Thread::currentThread()) {
                throw platform::IllegalStateException("Queue full");
            }
            state_->monitor.wait();
        }
        if (state_->shutdown) throw platform::IllegalStateException("Executor has been shut down");
        state_->queue.push_back(std::move(task));
        if (!state_->worker) {
            // The thread object keeps its body after the body returns; the
            // body lets go of the state as it starts, so that state and
            // thread do not hold each other.
            std::shared_ptr<State> state = state_;
            state_->worker = platform::Thread::create(
                [state]() mutable {
                    const std::shared_ptr<State> running = std::move(state);
                    State::run(running);
                },
                state_->threadName);
            state_->worker->setDaemon(true);
            toStart = state_->worker;
        } else {
            state_->monitor.notifyAll();
        }
    }
    if (toStart) toStart->start();
}

void QueuedExecutor::shutdown() {
    platform::Synchronized sync(state_->monitor);
    state_->shutdown = true;
    state_->monitor.notifyAll();
}

size_t QueuedExecutor::shutdownNow() {
    std::shared_ptr<platform::Thread> worker;
    size_t dropped = 0;
    {
        platform::Synchronized sync(state_->monitor);
        state_->shutdown = true;
        dropped = state_->queue.size();
        state_->queue.clear();
        state_->monitor.notifyAll();
        worker = state_->worker;
    }
    if (worker && worker->isStarted()) worker->interrupt();
    return dropped;
}

bool QueuedExecutor::awaitTermination(int64_t millis) {
    std::shared_ptr<platform::Thread> worker = getThread();
    if (!worker) return true;
    if (isWorkerThread()) return false;
    return worker->join(millis);
}

bool QueuedExecutor::isShutdown() const {
    platform::Synchronized sync(state_->monitor);
    return state_->shutdown;
}

size_t QueuedExecutor::getQueueSize() const {
    platform::Synchronized sync(state_->monitor);
    return state_->queue.size();
}

bool QueuedExecutor::isWorkerThread() const {
    std::shared_ptr<platform::Thread> worker = getThread();
    return worker && worker == platform::Thread::currentThread();
}

std::shared_ptr<platform::Thread> QueuedExecutor::getThread() const {
    platform::Synchronized sync(state_->monitor);
    return state_->worker;
}

}  // namespace util
