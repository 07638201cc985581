/*
 * Exercises a thread pool through its public counters and through the worker threads its tasks run
 * on: reuse, idle time-out, spare workers, a system property that turns pooling off, and closing.
 * Most tests get their worker from runAndGetWorker(), which returns while the task may still be
 * running, so they poll the idle count or join the worker before checking what happens afterwards.
 * Gates keep tasks blocked where a test needs several workers busy at once or a close() in
 * progress. Time-outs are 60000 where a worker must not expire during the test and 20 where expiry
 * is the point.
 */
#include "util/ThreadPool.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using concurrencytest::Gate;
using concurrencytest::waitUntil;
using platform::Thread;
using util::ThreadPool;

// Runs one task and returns the worker that ran it, once the task has started
// (the body may still be running).
std::shared_ptr<Thread> runAndGetWorker(ThreadPool& pool, std::function<void()> body = [] {}) {
    // Held by shared_ptr because the task can outlive this call: if the wait below gives up, a
    // task that starts late still locks a live mutex. The body runs after the lock is released, so
    // a blocking body does not stop the caller from reading the worker.
    struct State {
        std::mutex m;
        std::shared_ptr<Thread> worker;
    };
    auto state = std::make_shared<State>();
    pool.run([state, body] {
        {
            std::lock_guard l(state->m);
            state->worker = Thread::currentThread();
        }
        body();
    });
    std::shared_ptr<Thread> worker;
    // If the task never starts in time, this records a failure and the function returns null.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard l(state->m);
        worker = state->worker;
        return worker != nullptr;
    }));
    return worker;
}

// Parses the digits after the last '#': for "Un-Pooled Thread #7" the '#' is at index 17, so
// substr(18) is "7" and the result is 7. Without a '#', npos + 1 wraps to 0 and the whole name
// goes to stoi, which throws unless it starts with a number.
int32_t workerNumber(const std::string& name) {
    const auto hash = name.rfind('#');
    return std::stoi(name.substr(hash + 1));
}

TEST(ThreadPoolTest, IdleWorkerIsReusedForTheNextTask) {
    ThreadPool pool(0, 60000);
    auto first = runAndGetWorker(pool);
    // The first task has started but may not have ended. Submitting again before the worker is
    // idle could start a second worker and fail the comparison.
    ASSERT_TRUE(waitUntil([&] { return pool.getIdleCount() == 1; }));
    auto second = runAndGetWorker(pool);
    EXPECT_EQ(first, second);
    // The prefix including '#' is 15 characters long; the number after it depends on how many
    // workers were made before.
    EXPECT_EQ(std::string("Pooled Thread #"), first->getName().substr(0, 15));
    pool.close();
    // No polling here: close() itself must have waited for the worker to end.
    EXPECT_FALSE(first->isAlive());
}

TEST(ThreadPoolTest, IdleWorkerEndsAfterItsTimeOut) {
    ThreadPool pool(0, 20);
    auto worker = runAndGetWorker(pool);
    // The join bound is far above the 20 time-out, so a slow machine does not fail the test.
    EXPECT_TRUE(worker->join(10000));
    EXPECT_EQ(0, pool.getIdleCount());
    // The pool still serves tasks, on a new worker.
    auto next = runAndGetWorker(pool);
    // The test still holds the old worker's pointer, so its address cannot be reused by the new
    // one and the comparison is reliable.
    EXPECT_NE(worker, next);
}

TEST(ThreadPoolTest, MinPoolSizeKeepsOneOfTwoIdleWorkers) {
    ThreadPool pool(1, 20);
    Gate gate;
    std::mutex m;
    std::vector<std::shared_ptr<Thread>> workers;
    for (int i = 0; i < 2; ++i) {
        // Both tasks block on the gate, so the second one finds no idle worker and the pool has to
        // grow to two.
        pool.run([&] {
            {
                std::lock_guard l(m);
                workers.push_back(Thread::currentThread());
            }
            gate.wait();
        });
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return workers.size() == 2;
    }));
    gate.open();
    // Reading the vector without the mutex is fine now: both insertions were seen under the lock
    // and nothing adds more.
    ASSERT_TRUE(waitUntil([&] { return !workers[0]->isAlive() || !workers[1]->isAlive(); }));
    // Several time-outs later the survivor is still there and idle.
    const int64_t kept = pool.getIdleTimeoutsKept();
    // The counter is compared with a starting value because it may already have counted some
    // time-outs. Three more prove that the survivor was kept repeatedly, not merely caught before
    // its first time-out.
    ASSERT_TRUE(waitUntil([&] { return pool.getIdleTimeoutsKept() >= kept + 3; }));
    // The two bools add up as integers, so 1 means exactly one worker is alive.
    EXPECT_EQ(1, workers[0]->isAlive() + workers[1]->isAlive());
    EXPECT_EQ(1, pool.getIdleCount());
}

TEST(ThreadPoolTest, BusyPoolGrowsOneWorkerPerTask) {
    ThreadPool pool(0, 60000);
    Gate gate;
    std::mutex m;
    // A set drops duplicates, so reaching five entries proves five different workers; a worker
    // used twice would leave it short.
    std::set<std::shared_ptr<Thread>> workers;
    const int tasks = 5;
    for (int i = 0; i < tasks; ++i) {
        pool.run([&] {
            {
                std::lock_guard l(m);
                workers.insert(Thread::currentThread());
            }
            gate.wait();
        });
    }
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return workers.size() == tasks;
    }));
    gate.open();
    // All five workers return to the pool, since the long time-out keeps them from expiring while
    // the others finish.
    EXPECT_TRUE(waitUntil([&] { return pool.getIdleCount() == tasks; }));
}

// A pool that keeps a spare: busy tasks never make the caller of run()
// start a thread once the first worker is up; each worker that takes a task
// with nobody idle starts the next one itself. close() ends the spares too.
TEST(ThreadPoolTest, KeptSpareIsStartedByTheWorkersNotByTheCaller) {
    // Records the thread that makes each worker.
    struct RecordingPool : ThreadPool {
        RecordingPool() : ThreadPool(0, 60000) {}
        // Runs on whichever thread needs a worker, which is what the test wants to know. The lock
        // is taken twice, so that it is not held while the base class makes the worker.
        std::shared_ptr<PooledThread> createThread() override {
            {
                std::lock_guard l(m);
                makers.push_back(Thread::currentThread());
            }
            auto worker = ThreadPool::createThread();
            {
                std::lock_guard l(m);
                made.push_back(worker);
            }
            return worker;
        }
        // Returns a copy made under the lock, so the caller can walk it while workers may still be
        // recording.
        std::vector<std::shared_ptr<Thread>> makersSeen() {
            std::lock_guard l(m);
            return makers;
        }
        // Guards both vectors below, which are written from the caller's thread and from workers.
        std::mutex m;
        std::vector<std::shared_ptr<Thread>> makers;
        std::vector<std::shared_ptr<Thread>> made;
    };
    RecordingPool pool;
    EXPECT_FALSE(pool.getKeepSpare());
    pool.setKeepSpare(true);
    EXPECT_TRUE(pool.getKeepSpare());
    const auto caller = Thread::currentThread();
    Gate gate;
    std::set<std::shared_ptr<Thread>> workers;
    const int tasks = 4;
    for (int i = 0; i < tasks; ++i) {
        // The gate keeps every worker busy, so each round must use the spare left by the round
        // before. Waiting for that spare matters: without it, run() could find nobody idle and the
        // caller would start a thread itself.
        workers.insert(runAndGetWorker(pool, [&] { gate.wait(); }));
        // The worker of this task has started the spare for the next one.
        ASSERT_TRUE(waitUntil([&] { return pool.getIdleCount() == 1; })) << "task " << i;
        // Round 0 ends with one spare started and round 3 with four, which together with the
        // caller's first worker makes five.
        EXPECT_EQ(i + 1, pool.getSparesStarted());
    }
    EXPECT_EQ(static_cast<size_t>(tasks), workers.size());
    const auto makers = pool.makersSeen();
    ASSERT_EQ(static_cast<size_t>(tasks + 1), makers.size());
    // Only the very first worker was started by the caller; every later one by
    // the worker before it.
    EXPECT_EQ(caller, makers[0]);
    for (size_t i = 1; i < makers.size(); ++i) {
        EXPECT_NE(caller, makers[i]) << i;
        // The maker must be one of the workers that ran a task, not just some thread other than
        // the caller.
        EXPECT_EQ(1u, workers.count(makers[i])) << i;
    }
    gate.open();
    // Four workers finish their tasks and join the spare that never had one, giving five idle.
    EXPECT_TRUE(waitUntil([&] { return pool.getIdleCount() == tasks + 1; }));
    pool.close();
    for (const auto& w : pool.made) EXPECT_FALSE(w->isAlive());
}

// A disabled pool runs each task on its own worker and keeps no spare.
TEST(ThreadPoolTest, DisabledPoolKeepsNoSpare) {
    // Set before the pool is constructed and kept until the test ends.
    platform::ScopedSystemProperty off(ThreadPool::PROP_DISABLE, "true");
    ThreadPool pool(0, 60000);
    pool.setKeepSpare(true);
    // The setter is accepted without an error, but has no effect while pooling is off.
    EXPECT_FALSE(pool.getKeepSpare());
    auto worker = runAndGetWorker(pool);
    ASSERT_TRUE(waitUntil([&] { return !worker->isAlive(); }));
    EXPECT_EQ(0, pool.getSparesStarted());
    EXPECT_EQ(0, pool.getIdleCount());
    pool.close();
}

TEST(ThreadPoolTest, ThrowingTaskEndsItsWorkerAndTheNextTaskRunsElsewhere) {
    ThreadPool pool(0, 60000);
    auto failed = runAndGetWorker(pool, [] { throw platform::IOException("task failed on purpose"); });
    EXPECT_TRUE(failed->join(10000));
    // The join comes first, so a zero count means the failed worker did not go back to the idle
    // ones, rather than that it had not got there yet.
    EXPECT_EQ(0, pool.getIdleCount());
    auto next = runAndGetWorker(pool);
    EXPECT_NE(failed, next);
    EXPECT_TRUE(next->isAlive());
}

TEST(ThreadPoolTest, DisabledPoolRunsEachTaskOnAWorkerOfItsOwn) {
    // Upper case here and lower case in the spare test: both spellings disable the pool.
    platform::ScopedSystemProperty off(ThreadPool::PROP_DISABLE, "TRUE");
    ThreadPool pool;
    EXPECT_TRUE(pool.isDisabled());
    auto first = runAndGetWorker(pool);
    auto second = runAndGetWorker(pool);
    EXPECT_NE(first, second);
    for (const auto& w : {first, second}) {
        // Rebuilding the name from its parsed number checks the whole string, so extra text after
        // the digits would fail.
        EXPECT_EQ("Un-Pooled Thread #" + std::to_string(workerNumber(w->getName())), w->getName());
        EXPECT_TRUE(w->join(10000));
    }
    EXPECT_EQ(0, pool.getIdleCount());
}

TEST(ThreadPoolTest, PropertyOtherThanTrueKeepsPooling) {
    platform::ScopedSystemProperty off(ThreadPool::PROP_DISABLE, "yes");
    ThreadPool pool;
    EXPECT_FALSE(pool.isDisabled());
}

TEST(ThreadPoolTest, WorkerNumbersCountAcrossPools) {
    ThreadPool a(0, 60000);
    ThreadPool b(0, 60000);
    const int32_t first = workerNumber(runAndGetWorker(a)->getName());
    const int32_t second = workerNumber(runAndGetWorker(b)->getName());
    EXPECT_GE(first, 1);
    // The number comes from a counter common to all pools. Only the order is checked, not a step
    // of one.
    EXPECT_GT(second, first);
    EXPECT_GE(ThreadPool::getThreadsCreated(), second);
}

TEST(ThreadPoolTest, WorkerTakesOverTheDaemonFlagOfItsCreator) {
    for (bool daemon : {true, false}) {
        ThreadPool pool(0, 60000);
        std::shared_ptr<Thread> worker;
        // run() is called on the creator thread, so the worker is made there and takes that
        // thread's flag. Joining the creator before reading the pointer makes the unguarded write
        // visible.
        auto creator = Thread::create([&] { worker = runAndGetWorker(pool); }, "creator");
        creator->setDaemon(daemon);
        creator->start();
        creator->join();
        ASSERT_TRUE(worker);
        EXPECT_EQ(daemon, worker->isDaemon());
    }
}

TEST(ThreadPoolTest, CloseWaitsForTheBusyWorkerThenRefusesNewWorkers) {
    ThreadPool pool(0, 60000);
    Gate gate;
    std::atomic<bool> finished{false};
    auto worker = runAndGetWorker(pool, [&] {
        gate.wait();
        finished = true;
    });
    std::atomic<bool> finishedWhenClosed{false};
    std::atomic<bool> workerEndedWhenClosed{false};
    // The results are captured on the closing thread right after close() returns. Checking later
    // from the test thread could not show whether close() had waited.
    auto closer = Thread::create([&] {
        pool.close();
        finishedWhenClosed = finished.load();
        workerEndedWhenClosed = !worker->isAlive();
    });
    closer->start();
    // isClosed() turns true while close() is still waiting for the busy worker. Opening the gate
    // earlier could let the task end before the close began, and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return pool.isClosed(); }));
    gate.open();
    closer->join();
    EXPECT_TRUE(finishedWhenClosed);
    EXPECT_TRUE(workerEndedWhenClosed);
    EXPECT_TRUE(pool.isClosed());
    try {
        pool.run([] {});
        FAIL() << "run after close";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ("closed", e.what());
    }
    pool.close();  // a second close does nothing
}

// A pool whose new workers are slow to take their first task: the hand-over
// in run() waits until the test says so, or at most a short while (so that a
// close() that rightly waits for the hand-over is not held up for ever).
class SlowHandOverPool : public ThreadPool {
public:
    // Shared by the pool, its workers and the test, so it stays valid after the pool is destroyed.
    // The mutex guards both flags.
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        bool handing = false;
        bool released = false;
    };

    SlowHandOverPool() : ThreadPool(0, 60000) {}
    const std::shared_ptr<Hold> hold = std::make_shared<Hold>();

protected:
    class Worker : public PooledThread {
    public:
        Worker(ThreadPool& pool, std::shared_ptr<Hold> hold) : PooledThread(pool), hold_(std::move(hold)) {}
        // Called during run(). It announces the hand-over, then sleeps with the mutex released,
        // and passes the task on when released or after 500 ms.
        void setRunnable(Task task) override {
            {
                std::unique_lock l(hold_->m);
                hold_->handing = true;
                hold_->cv.notify_all();
                hold_->cv.wait_for(l, std::chrono::milliseconds(500), [this] { return hold_->released; });
            }
            PooledThread::setRunnable(std::move(task));
        }

    private:
        std::shared_ptr<Hold> hold_;
    };

    std::shared_ptr<PooledThread> createThread() override {
        return std::shared_ptr<PooledThread>(new Worker(*this, hold));
    }
};

TEST(ThreadPoolTest, CloseWaitsForAWorkerThatIsStillBeingStarted) {
    auto pool = std::make_unique<SlowHandOverPool>();
    auto hold = pool->hold;
    std::atomic<bool> ran{false};
    // Needs its own thread because run() blocks inside the hand-over while the test calls close().
    std::thread runner([&] { pool->run([&] { ran = true; }); });
    {
        std::unique_lock l(hold->m);
        ASSERT_TRUE(hold->cv.wait_for(l, std::chrono::seconds(10), [&] { return hold->handing; }));
    }
    // The worker is recorded but not started yet.
    pool->close();
    // Read before the release below, so that a task which ran only after close() had returned
    // cannot pass as one that close() waited for. When close() does wait, the 500 ms limit is what
    // lets the hand-over go on.
    const bool ranWhenClosed = ran.load();
    {
        std::lock_guard l(hold->m);
        hold->released = true;
        hold->cv.notify_all();
    }
    // run() still uses the pool on this thread, so it must return before the pool is destroyed.
    runner.join();
    pool.reset();  // the worker, if still running, must not need the pool any more
    EXPECT_TRUE(ranWhenClosed);
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(ThreadPoolTest, PoolDestroyedAfterAnInterruptedCloseLeavesItsWorkersSafe) {
    auto pool = std::make_unique<ThreadPool>(0, 60000);
    auto worker = runAndGetWorker(*pool);
    ASSERT_TRUE(waitUntil([&] { return pool->getIdleCount() == 1; }));
    // The interrupt is pending before close() starts, so its wait for the idle worker is cut
    // short.
    Thread::currentThread()->interrupt();
    pool->close();  // gives up waiting at once
    // close() must leave the interrupt visible to its caller instead of swallowing it.
    EXPECT_TRUE(Thread::interrupted());
    pool.reset();
    // The worker wakes to its end only now, on state the pool shared with it.
    EXPECT_TRUE(worker->join(10000));
}

TEST(ThreadPoolTest, TaskThatRunsMoreWorkDuringCloseIsRefusedNotDeadlocked) {
    ThreadPool pool(0, 60000);
    Gate gate;
    std::atomic<bool> started{false};
    std::string refusal;
    pool.run([&] {
        started = true;
        gate.wait();
        try {
            // Caught inside the task, so the refusal does not end the worker as an uncaught
            // exception would.
            pool.run([] {});
        } catch (const platform::IllegalStateException& e) {
            refusal = e.what();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    auto closer = Thread::create([&] { pool.close(); });
    closer->start();
    ASSERT_TRUE(waitUntil([&] { return pool.isClosed(); }));
    gate.open();
    EXPECT_TRUE(closer->join(10000));
    // The string needs no lock: close() waits for the worker that wrote it, and the closer has
    // been joined.
    EXPECT_EQ("closed", refusal);
}

TEST(ThreadPoolTest, CloseFromOwnWorkerIsRefused) {
    ThreadPool pool(0, 60000);
    std::mutex m;
    std::string message;
    runAndGetWorker(pool, [&] {
        try {
            // A worker that waited for itself here would never finish, so the call must throw
            // instead.
            pool.close();
        } catch (const platform::IllegalStateException& e) {
            // The test thread polls the message while the worker may be writing it, hence the
            // lock.
            std::lock_guard l(m);
            message = e.what();
        }
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard l(m);
        return !message.empty();
    }));
    // The refusal comes before the pool is marked closed, so a failed attempt leaves it usable.
    EXPECT_FALSE(pool.isClosed());
}

TEST(ThreadPoolTest, DefaultPoolIsShared) {
    auto pool = ThreadPool::getDefault();
    EXPECT_EQ(pool, ThreadPool::getDefault());
    EXPECT_EQ(0, pool->getMinPoolSize());
    EXPECT_EQ(ThreadPool::DEFAULT_TIMEOUT, pool->getTimeout());
    // The pool is left open afterwards because every caller of getDefault() gets this same object.
    runAndGetWorker(*pool);
}

TEST(ThreadPoolTest, EmptyTaskIsRefused) {
    ThreadPool pool;
    EXPECT_THROW(pool.run(ThreadPool::Task()), platform::NullPointerException);
}

}  // namespace
