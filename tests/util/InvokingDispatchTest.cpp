/*
 * These tests drive a dispatcher that runs submitted tasks on a thread of its own, either queued
 * with invokeLater or waited for with invokeAndWait. The fixture gives each test a new dispatcher
 * and a collecting exception handler, so a task that throws shows up as a recorded message.
 * Results cross from the dispatch thread to the test thread through atomics, locked vectors, or
 * plain variables read after a call that waits for the task. Closing the dispatcher also serves as
 * the point after which queued tasks have finished.
 */
#include "util/InvokingDispatch.h"

#include "ConcurrencyTestSupport.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "util/ExceptionHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using concurrencytest::waitUntil;
using platform::Thread;
using util::InvokeEvent;
using util::InvokingDispatch;

// Written to by whichever thread runs a failing task and read by the test thread, hence the lock
// and the copy returned by messages().
class Collector : public util::ExceptionHandler {
public:
    void handleException(const util::ExceptionEvent& e) override {
        std::lock_guard l(m_);
        messages_.push_back(e.describeException());
    }
    std::vector<std::string> messages() {
        std::lock_guard l(m_);
        return messages_;
    }

private:
    std::mutex m_;
    std::vector<std::string> messages_;
};

class InvokingDispatchTest : public ::testing::Test {
protected:
    void SetUp() override { dispatch.setExceptionHandler(handler); }
    void TearDown() override {
        // Some tests close the dispatcher themselves. The states are compared by their order, so
        // close() is called here just for one not yet shutting down.
        if (dispatch.getState() < InvokingDispatch::SHUTTING_DOWN) dispatch.close();
    }

    std::shared_ptr<Collector> handler = std::make_shared<Collector>();
    InvokingDispatch dispatch;
};

TEST_F(InvokingDispatchTest, InvokeLaterRunsTasksInOrderOnTheDispatchThread) {
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> allOnDispatchThread{true};
    for (int i = 0; i < 50; ++i) {
        // The index is captured by value because the loop variable has moved on, or is gone, by
        // the time a queued task runs; the rest outlives the tasks and is shared by reference.
        dispatch.invokeLater([&, i] {
            if (!dispatch.isDispatchThread()) allOnDispatchThread = false;
            std::lock_guard l(m);
            order.push_back(i);
        });
    }
    // Must come before the checks: close() is expected to let all 50 queued tasks finish, and
    // order is then read without the lock.
    dispatch.close();
    ASSERT_EQ(50u, order.size());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(i, order[i]);
    EXPECT_TRUE(allOnDispatchThread.load());
}

TEST_F(InvokingDispatchTest, OnlyItsOwnThreadIsTheDispatchThread) {
    InvokingDispatch other;
    EXPECT_FALSE(dispatch.isDispatchThread());
    // Each flag starts at the opposite of its expected value, so a task that never ran would fail
    // the checks.
    bool ownSeesOwn = false;
    bool ownSeesOther = true;
    bool otherSeesOwn = true;
    dispatch.invokeAndWait([&] {
        ownSeesOwn = dispatch.isDispatchThread();
        ownSeesOther = other.isDispatchThread();
    });
    other.invokeAndWait([&] { otherSeesOwn = dispatch.isDispatchThread(); });
    EXPECT_TRUE(ownSeesOwn);
    EXPECT_FALSE(ownSeesOther);
    EXPECT_FALSE(otherSeesOwn);
    other.close();
    // Once its thread has ended, no thread is.
    dispatch.close();
    EXPECT_FALSE(dispatch.isDispatchThread());
}

TEST_F(InvokingDispatchTest, InvokeAndWaitReturnsAfterTheTaskRan) {
    std::atomic<bool> ran{false};
    std::string ranOn;
    dispatch.invokeAndWait([&] {
        Thread::sleep(10);
        ranOn = Thread::currentThread()->getName();
        ran = true;
    });
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(dispatch.getThread()->getName(), ranOn);
}

TEST_F(InvokingDispatchTest, ThrowingTaskIsReportedAndTheCallerReturns) {
    dispatch.invokeAndWait([] { throw platform::IOException("task failed on purpose"); });
    std::atomic<bool> after{false};
    // A second task shows that the dispatch thread survived the exception. It also runs after the
    // first, whose failure has been reported by then.
    dispatch.invokeAndWait([&] { after = true; });
    EXPECT_TRUE(after.load());
    EXPECT_EQ((std::vector<std::string>{"IOException: task failed on purpose"}), handler->messages());
}

TEST_F(InvokingDispatchTest, InvokeAndWaitOnTheDispatchThreadRunsInline) {
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const std::string& s) {
        std::lock_guard l(m);
        order.push_back(s);
    };
    dispatch.invokeAndWait([&] {
        note("outer start");
        // Queued behind the outer task, this call would wait for a thread that is itself waiting.
        // Running it inline avoids the deadlock and puts "inner" between the two outer notes.
        dispatch.invokeAndWait([&] { note("inner"); });
        // An inline failure goes to the handler too and does not unwind the outer task, which
        // still reaches "outer end".
        dispatch.invokeAndWait([] { throw platform::IOException("inline failure"); });
        note("outer end");
    });
    EXPECT_EQ((std::vector<std::string>{"outer start", "inner", "outer end"}), order);
    EXPECT_EQ((std::vector<std::string>{"IOException: inline failure"}), handler->messages());
}

TEST_F(InvokingDispatchTest, InvokeLaterRefusesAnEventOfAnotherDispatcher) {
    InvokingDispatch other;
    try {
        dispatch.invokeLater(std::make_shared<InvokeEvent>(&other, [] {}));
        FAIL() << "accepted a foreign event";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ("InvokingDispatch should be the InvokeEvent's source", e.what());
    }
    std::atomic<bool> ran{false};
    dispatch.invokeLater(std::make_shared<InvokeEvent>(&dispatch, [&] { ran = true; }));
    dispatch.close();
    EXPECT_TRUE(ran.load());
}

TEST_F(InvokingDispatchTest, TaskAfterCloseIsRefused) {
    dispatch.close();
    try {
        dispatch.invokeAndWait([] {});
        FAIL() << "accepted after close";
    } catch (const platform::IllegalStateException& e) {
        const std::string message = e.what();
        EXPECT_EQ(0u, message.find("Dispatch already shut down, events may not be fired. event=util::InvokeEvent["));
        // The suffix ",method=invoke" is 14 characters long. The event's text between prefix and
        // suffix is left unchecked.
        EXPECT_EQ(",method=invoke", message.substr(message.size() - 14));
    }
}

TEST_F(InvokingDispatchTest, DroppedTaskFailsTheWaiterInsteadOfHangingIt) {
    // The dispatcher is registered as its own listener. With that registration gone, an event is
    // fired but nobody runs its task, so the waiter has to be told.
    dispatch.removeListeners(static_cast<const InvokingDispatch*>(&dispatch));
    EXPECT_THROW(dispatch.invokeAndWait([] {}), platform::IllegalStateException);
}

TEST_F(InvokingDispatchTest, InterruptedWaiterGetsTheInterruption) {
    std::atomic<bool> interrupted{false};
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    auto caller = Thread::create([&] {
        try {
            dispatch.invokeAndWait([&] {
                running = true;
                while (!release.load()) Thread::sleep(1);
            });
        } catch (const platform::InterruptedException&) {
            interrupted = true;
        }
    });
    caller->start();
    // The task runs, so the caller has fired it and waits (or is about to:
    // an interrupt before its wait fails the wait just the same).
    ASSERT_TRUE(waitUntil([&] { return running.load(); }));
    caller->interrupt();
    ASSERT_TRUE(caller->join(10000));
    EXPECT_TRUE(interrupted.load());
    // Set after the join, so the caller is seen to return while its task is still looping; close()
    // then needs the loop to end.
    release = true;
    dispatch.close();  // the task still reads `release`
}

}  // namespace
