/*
 * Exercises an executor that runs queued tasks on one worker thread, from its lazy start through
 * failures, both kinds of shutdown and a bounded queue to destruction from its own task. The tests
 * park the worker at a gate and wait until it has arrived; from then on the queue holds exactly
 * what the test adds. Where the executor is a local variable, the gates and results its tasks use
 * are declared before it, so that they outlive the worker.
 */
#include "util/QueuedExecutor.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "platform/Thread.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

using util::QueuedExecutor;
using testsupport::eventually;

// A gate a task waits at (interruptibly) until the test opens it.
class Gate {
public:
    // Announces the arrival before blocking, so a test can tell that the worker has taken the
    // task. The loop rechecks open_ because another arrival also notifies the monitor. An
    // interruption leaves as InterruptedException, and a gate already open lets the caller
    // straight through.
    void wait() {
        platform::Synchronized sync(monitor_);
        ++waiting_;
        monitor_.notifyAll();
        while (!open_) monitor_.wait();
    }
    // The gate never shuts again. Changing open_ under the monitor keeps the notification from
    // falling between a waiter's check and its wait.
    void open() {
        platform::Synchronized sync(monitor_);
        open_ = true;
        monitor_.notifyAll();
    }
    int waiting() {
        platform::Synchronized sync(monitor_);
        return waiting_;
    }

private:
    platform::Monitor monitor_;
    bool open_ = false;
    // Counts arrivals and is not lowered when a waiter leaves.
    int waiting_ = 0;
};

TEST(QueuedExecutorTest, RunsTasksOneAtATimeInOrderOnOneLazilyStartedWorker) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> threads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Gate gate;
    QueuedExecutor executor("fifo-worker");
    EXPECT_EQ(executor.getThread(), nullptr);
    executor.execute([&] { gate.wait(); });
    ASSERT_NE(executor.getThread(), nullptr);
    // Without this wait the gate task could still be in the queue, and the size checked below
    // would be 201 instead of 200.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    for (int i = 0; i < 200; ++i) {
        executor.execute([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
                threads.push_back(platform::Thread::currentThread()->getName());
            }
            running.fetch_sub(1);
        });
    }
    EXPECT_EQ(executor.getQueueSize(), 200u);
    gate.open();
    // The lock is needed while the worker still appends. Once 200 entries are in, no task writes
    // to the vectors again, so the loops below read them without it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (const auto& name : threads) EXPECT_EQ(name, "fifo-worker");
}

TEST(QueuedExecutorTest, AFailingTaskIsLoggedAndTheNextOneRuns) {
    testsupport::LogCapture errors("com.ravazivadazizod.util.QueuedExecutor", log4cxx::Level::ERROR_INT);
    std::promise<void> ran;
    QueuedExecutor executor("failing");
    executor.execute([] { throw platform::IOException("boom"); });
    executor.execute([&] { ran.set_value(); });
    // One worker runs the tasks in order, so when the second has run, the first one's failure has
    // already been logged.
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_NE(errors.lines()[0].find("IOException: boom"), std::string::npos);
}

TEST(QueuedExecutorTest, ShutdownNowDropsPendingTasksAndInterruptsTheRunningOne) {
    Gate never;
    std::atomic<bool> interrupted{false};
    std::atomic<int> laterRan{0};
    QueuedExecutor executor("stopped");
    executor.execute([&] {
        try {
            never.wait();
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    });
    for (int i = 0; i < 5; ++i) executor.execute([&] { ++laterRan; });
    // The blocked task must have left the queue first: shutdownNow() counts only pending tasks,
    // here the five increments.
    ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
    EXPECT_EQ(executor.shutdownNow(), 5u);
    // The flags are read after this because the worker sets interrupted on its way out.
    EXPECT_TRUE(executor.awaitTermination(0));
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(laterRan, 0);
    EXPECT_TRUE(executor.isShutdown());
    // The inner handler checks the message and rethrows, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                executor.execute([] {});
            } catch (const platform::IllegalStateException& e) {
                EXPECT_STREQ(e.what(), "Executor has been shut down");
                throw;
            }
        },
        platform::IllegalStateException);
}

TEST(QueuedExecutorTest, ShutdownLetsQueuedTasksFinish) {
    Gate gate;
    std::atomic<int> ran{0};
    QueuedExecutor executor("draining");
    executor.execute([&] { gate.wait(); });
    for (int i = 0; i < 3; ++i) executor.execute([&] { ++ran; });
    // Called with the gate shut, so the three increments are still pending at this moment.
    executor.shutdown();
    gate.open();
    EXPECT_TRUE(executor.awaitTermination(0));
    EXPECT_EQ(ran, 3);
}

TEST(QueuedExecutorTest, AFullQueueHoldsTheProducerUntilThereIsRoomOrItIsInterrupted) {
    // Declared before the executor, so that its worker has ended when they go.
    Gate gate;
    Gate second;
    // The limit of 2 applies to waiting tasks. The one at the gate has left the queue, so two more
    // fill it.
    QueuedExecutor executor("bounded", 2);
    executor.execute([&] { gate.wait(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    executor.execute([] {});
    executor.execute([] {});
    std::atomic<bool> queued{false};
    auto producer = platform::Thread::create([&] {
        executor.execute([] {});
        queued = true;
    });
    producer->start();
    // The producer is held: the queue stays full while the gate is shut.
    ASSERT_TRUE(eventually([&] { return executor.getQueueSize() == 2; }));
    EXPECT_FALSE(queued);
    gate.open();
    // Returns only if the producer got its place once the worker started to empty the queue.
    producer->join();
    EXPECT_TRUE(queued);

    // An interrupted producer gets the interruption, its task is not queued.
    executor.execute([&] { second.wait(); });
    // Both conditions matter: leftovers from the first half would use up room, and the two tasks
    // below must fill the queue exactly.
    ASSERT_TRUE(eventually([&] { return second.waiting() == 1 && executor.getQueueSize() == 0; }));
    executor.execute([] {});
    executor.execute([] {});
    std::atomic<bool> sawInterrupt{false};
    auto stopped = platform::Thread::create([&] {
        try {
            executor.execute([] {});
        } catch (const platform::InterruptedException&) {
            sawInterrupt = true;
        }
    });
    stopped->start();
    stopped->interrupt();
    stopped->join();
    EXPECT_TRUE(sawInterrupt);
    EXPECT_EQ(executor.getQueueSize(), 2u);
    second.open();
}

TEST(QueuedExecutorTest, ATaskQueueingOnItsOwnFullQueueFailsInsteadOfWaitingForItself) {
    std::promise<std::string> failure;
    Gate gate;
    QueuedExecutor executor("own", 1);
    executor.execute([&] {
        // Holds the first task until the second has filled the queue. Waiting for room after that
        // could never end, since the only thread that empties the queue would be the one waiting.
        gate.wait();
        try {
            executor.execute([] {});  // the queue holds the second task: full
            failure.set_value("<queued>");
        } catch (const platform::IllegalStateException& e) {
            failure.set_value(e.what());
        }
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    executor.execute([] {});
    gate.open();
    auto result = failure.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "Queue full");
}

TEST(QueuedExecutorTest, DestroyedFromItsOwnTaskEndsWithoutWaitingForItself) {
    auto executor = std::make_shared<QueuedExecutor>("self");
    // Shared with the task, which still returns from set_value after the test has seen it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::shared_ptr<QueuedExecutor> keep = executor;
    // Captures keep by reference so that the task releases the test's own handle. The promise is
    // fulfilled only after reset() has returned, so a ready future shows that the release did not
    // block.
    executor->execute([&keep, done] {
        keep.reset();  // the last owner: destroyed here, on its own worker
        done->set_value();
    });
    executor.reset();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
