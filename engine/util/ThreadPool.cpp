#include "util/ThreadPool.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"

#include <chrono>
#include <string>
#include <utility>

namespace util {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.ThreadPool");
    return log;
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::atomic<int32_t> ThreadPool::threadsCreated_{0};

struct ThreadPool::State {
    State(int32_t minPoolSize, int64_t timeout) : timeout(timeout), minPoolSize(minPoolSize) {}

    // Marks the pool closed and every recorded worker done; returns them.
    std::vector<std::shared_ptr<PooledThread>> shutDown();

    const int64_t timeout;
    const int32_t minPoolSize;

    // The idle workers, oldest idle first.
    platform::Monitor threadsLock;
    std::list<std::shared_ptr<PooledThread>> threads;
    // Time-outs after which an idle worker stayed for minPoolSize.
    std::atomic<int64_t> idleTimeoutsKept{0};
    std::atomic<bool> keepSpare{false};
    std::atomic<int64_t> sparesStarted{0};
    // Makes a worker of the pool's type, for spares made on a worker. Set
    // and called under allThreadsLock, and cleared there when the pool goes,
    // so that it is never called on a pool that is gone.
    std::function<std::shared_ptr<PooledThread>()> create;
    // Starts a worker that waits idle; false when the pool is closed.
    bool startIdle(const std::shared_ptr<PooledThread>& worker);
    // Records a worker about to start, so that close() waits until it has
    // been started and joining it really waits for it; false when the pool
    // is closed. A Started guard ends the wait once start() has returned or
    // failed.
    bool enlist(const std::shared_ptr<PooledThread>& worker);
    struct Started {
        State& state;
        ~Started() {
            platform::Synchronized sync(state.allThreadsLock);
            --state.starting;
            state.allThreadsLock.notifyAll();
        }
    };

    // Guards the fields below: every worker made and not yet ended, closed,
    // and the workers that run() has recorded but not yet started.
    platform::Monitor allThreadsLock;
    std::vector<std::weak_ptr<PooledThread>> allThreads;
    bool closed = false;
    int32_t starting = 0;
};

std::vector<std::shared_ptr<ThreadPool::PooledThread>> ThreadPool::State::shutDown() {
    std::vector<std::shared_ptr<PooledThread>> workers;
    platform::Synchronized sync(allThreadsLock);
    closed = true;
    for (const auto& weak : allThreads) {
        auto w = weak.lock();
        if (!w) continue;
        platform::Synchronized workerSync(w->monitor_);
        w->done_ = true;
        w->monitor_.notify();
        workers.push_back(std::move(w));
    }
    allThreads.clear();
    return workers;
}

ThreadPool::ThreadPool() : ThreadPool(0, DEFAULT_TIMEOUT) {}

ThreadPool::ThreadPool(int32_t minPoolSize, int64_t timeoutMillis)
    : state_(std::make_shared<State>(minPoolSize, timeoutMillis)),
      timeout_(timeoutMillis),
      minPoolSize_(minPoolSize),
      disabled_(platform::SystemProperties::getBoolean(PROP_DISABLE, false)) {}

void ThreadPool::setKeepSpare(bool keep) {
    platform::Synchronized sync(state_->allThreadsLock);
    // createThread is virtual: bound through the pool, whose subclass
    // decides the workers' type.
    if (keep && !state_->create) state_->create = [this] { return createThread(); };
    if (!keep) state_->create = nullptr;
    state_->keepSpare.store(keep && !disabled_);
}

bool ThreadPool::getKeepSpare() const { return state_->keepSpare.load(); }

int64_t ThreadPool::getSparesStarted() const { return state_->sparesStarted.load(); }

bool ThreadPool::State::enlist(const std::shared_ptr<PooledThread>& worker) {
    platform::Synchronized sync(allThreadsLock);
    if (closed) return false;
    std::erase_if(allThreads, [](const std::weak_ptr<PooledThread>& w) { return w.expired(); });
    allThreads.push_back(worker);
    ++starting;
    return true;
}

bool ThreadPool::State::startIdle(const std::shared_ptr<PooledThread>& worker) {
    if (!enlist(worker)) return false;
    Started started{*this};
    {
        // In the idle set before it runs, so that the next run() finds it at
        // once; its wait starts with no task and so idles.
        platform::Synchronized sync(threadsLock);
        threads.push_back(worker);
    }
    try {
        worker->start();
    } catch (...) {
        platform::Synchronized sync(threadsLock);
        threads.remove(worker);
        throw;
    }
    ++sparesStarted;
    return true;
}

ThreadPool::~ThreadPool() {
    {
        platform::Synchronized sync(state_->allThreadsLock);
        state_->keepSpare.store(false);
        state_->create = nullptr;
    }
    try {
        close();
    } catch (const platform::IllegalStateException&) {
        // Destroyed by one of its own workers, which cannot wait for itself:
        // the workers are told to end and finish on the shared state.
        try {
            state_->shutDown();
        } catch (...) {
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Could not close the pool: " << platform::describe(e));
    } catch (...) {
    }
}

std::shared_ptr<ThreadPool> ThreadPool::getDefault() {
    // Its workers may outlive every other static object, so it is never destroyed.
    static auto* pool = new std::shared_ptr<ThreadPool>(std::make_shared<ThreadPool>());
    return *pool;
}

void ThreadPool::run(Task task) {
    if (!task) throw platform::NullPointerException("task");
    {
        platform::Synchronized sync(state_->threadsLock);
        if (!state_->threads.empty()) {
            std::shared_ptr<PooledThread> worker = std::move(state_->threads.front());
            state_->threads.pop_front();
            worker->setRunnable(std::move(task));
            return;
        }
    }
    // Made outside the idle set's lock so that a slow creation never holds up
    // hand-overs to idle workers.
    std::shared_ptr<PooledThread> worker = createThread();
    if (!state_->enlist(worker)) throw platform::IllegalStateException("closed");
    State::Started started{*state_};
    worker->setRunnable(std::move(task));
    worker->start();
}

void ThreadPool::close() {
    std::vector<std::shared_ptr<PooledThread>> workers;
    {
        platform::Synchronized sync(state_->allThreadsLock);
        if (state_->closed) return;
        const auto current = platform::Thread::currentThread();
        for (const auto& weak : state_->allThreads) {
            if (auto w = weak.lock(); w && w == current)
                throw platform::IllegalStateException("close() cannot be called from a thread of the pool");
        }
        workers = state_->shutDown();
        try {
            while (state_->starting > 0) state_->allThreadsLock.wait();
        } catch (const platform::InterruptedException&) {
            platform::Thread::currentThread()->interrupt();
            return;
        }
    }
    // Waited for without the record's lock: a busy worker's task may still call
    // run(), which then fails with "closed" instead of blocking on the lock.
    for (const auto& w : workers) {
        try {
            w->join();
        } catch (const platform::InterruptedException&) {
            platform::Thread::currentThread()->interrupt();
            return;
        }
    }
}

bool ThreadPool::isClosed() const {
    platform::Synchronized sync(state_->allThreadsLock);
    return state_->closed;
}

int32_t ThreadPool::getIdleCount() const {
    platform::Synchronized sync(state_->threadsLock);
    return static_cast<int32_t>(state_->threads.size());
}

int64_t ThreadPool::getIdleTimeoutsKept() const { return state_->idleTimeoutsKept.load(); }

std::shared_ptr<ThreadPool::PooledThread> ThreadPool::createThread() {
    return std::shared_ptr<PooledThread>(new PooledThread(*this));
}

std::string ThreadPool::PooledThread::nextName(const ThreadPool& pool) {
    const int32_t number = threadsCreated_.fetch_add(1) + 1;
    return std::string(pool.disabled_ ? "Un-" : "") + "Pooled Thread #" + std::to_string(number);
}

ThreadPool::PooledThread::PooledThread(ThreadPool& pool)
    : platform::Thread(nextName(pool)), done_(pool.disabled_), pool_(pool.state_) {
    setDaemon(platform::Thread::currentThread()->isDaemon());
}

void ThreadPool::PooledThread::setRunnable(Task task) {
    platform::Synchronized sync(monitor_);
    r_ = std::move(task);
    monitor_.notify();
}

void ThreadPool::PooledThread::run() {
    try {
        int64_t idleStart = nowMillis();
        for (;;) {
            {
                platform::Synchronized sync(monitor_);
                while (!r_ && !done_) {
                    const int64_t remaining = pool_->timeout - (nowMillis() - idleStart);
                    if (remaining <= 0) break;
                    try {
                        monitor_.wait(remaining);
                    } catch (const platform::InterruptedException&) {
                        // Only ends this wait.
                    }
                }
            }
            Task task;
            {
                // Checked again under both locks: run() may have handed over a
                // task after the wait ran out, and that task must not be lost.
                platform::Synchronized idleSync(pool_->threadsLock);
                platform::Synchronized sync(monitor_);
                if (r_) {
                    task = std::move(r_);
                    r_ = nullptr;
                } else if (done_ || pool_->minPoolSize < static_cast<int32_t>(pool_->threads.size())) {
                    pool_->threads.remove_if([this](const std::shared_ptr<PooledThread>& w) { return w.get() == this; });
                    return;
                } else {
                    ++pool_->idleTimeoutsKept;
                    idleStart = nowMillis();
                    continue;
                }
            }
            startSpareIfNoneIdle();
            if (!runTask(std::move(task))) return;
            idleStart = nowMillis();
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Task failed on " << getName() << ": " << platform::describe(e));
    } catch (...) {
        LOG4CXX_ERROR(logger(), "Task failed on " << getName() << " with an exception of unknown type");
    }
}

void ThreadPool::PooledThread::startSpareIfNoneIdle() {
    if (!pool_->keepSpare.load()) return;
    {
        platform::Synchronized sync(pool_->threadsLock);
        if (!pool_->threads.empty()) return;
    }
    try {
        std::shared_ptr<PooledThread> spare;
        {
            platform::Synchronized sync(pool_->allThreadsLock);
            if (pool_->closed || !pool_->create) return;
            spare = pool_->create();
        }
        pool_->startIdle(spare);
    } catch (const std::exception& e) {
        // The task still runs; the next run() starts its worker itself.
        LOG4CXX_WARN(logger(), "Could not start a spare worker: " << platform::describe(e));
    }
}

bool ThreadPool::PooledThread::runTask(Task task) {
    task();
    task = nullptr;  // drops what the task holds before the worker idles
    platform::Thread::interrupted();
    // The idle set's lock before the worker's, in the order run() and the
    // idle check take them.
    platform::Synchronized idleSync(pool_->threadsLock);
    platform::Synchronized sync(monitor_);
    if (done_) return false;
    pool_->threads.push_back(std::static_pointer_cast<PooledThread>(shared_from_this()));
    return true;
}

}  // namespace util
