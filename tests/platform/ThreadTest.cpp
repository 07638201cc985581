/*
 * Tests the thread wrapper: names, interruption, interrupt actions, joining, failing bodies and
 * threads it did not start itself. The tests that interrupt a running thread first wait for an
 * atomic flag that the thread raises, then interrupt it and join it with a time limit, so that a
 * lost wake-up fails the test instead of hanging it. Bodies capture locals of the test by
 * reference, so a thread has to be joined before the test reads its results or returns.
 */
#include "platform/Thread.h"

#include "platform/Exception.h"
#include "platform/ThreadNamePatternLayout.h"
#include "support/Eventually.h"

#include <log4cxx/spi/loggingevent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

using platform::InterruptedException;
using platform::Thread;

TEST(ThreadTest, KeepsTheFullNameWhileTheKernelGetsFifteenBytes) {
    const std::string name = "Pooled Thread #12345 with a long name";
    std::string seenName, kernel;
    auto t = Thread::create([&] {
        seenName = Thread::currentThread()->getName();
        char buf[64] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernel = buf;
    }, name);
    t->start();
    ASSERT_TRUE(t->join(5000));
    EXPECT_EQ(seenName, name);
    // Linux keeps 16 bytes for a thread name, terminator included, so the kernel's copy here is
    // "Pooled Thread #".
    EXPECT_EQ(kernel, name.substr(0, 15));
}

TEST(ThreadTest, LogLinesShowTheFullThreadName) {
    const std::string name = "Reflective Dispatch#7 of a download";
    std::string line;
    auto t = Thread::create([&] {
        // The layout runs inside the named thread, since %t is to show that thread's name. In the
        // expected line %-5p pads WARN to five characters, %c{2} keeps the last two parts of the
        // logger name, and the empty %x leaves two blanks in a row.
        platform::ThreadNamePatternLayout layout(LOG4CXX_STR("%-5p [%t] %c{2} %x - %m"));
        auto event = std::make_shared<log4cxx::spi::LoggingEvent>(
            LOG4CXX_STR("com.ravazivadazizod.util.Test"), log4cxx::Level::getWarn(),
            LOG4CXX_STR("hello"), log4cxx::spi::LocationInfo::getLocationUnavailable());
        log4cxx::helpers::Pool pool;
        layout.format(line, event, pool);
    }, name);
    t->start();
    ASSERT_TRUE(t->join(5000));
    EXPECT_EQ(line, "WARN  [" + name + "] util.Test  - hello");
}

namespace {

using testsupport::eventually;

}  // namespace

TEST(ThreadTest, InterruptWakesASleep) {
    std::atomic<bool> sleeping{false};
    std::atomic<bool> failed{false};
    auto t = Thread::create([&] {
        try {
            sleeping = true;
            Thread::sleep(60000);
        } catch (const InterruptedException&) {
            // Despite its name this flag marks success: the sleep threw, and throwing cleared the
            // interrupt status.
            failed = !Thread::currentThread()->isInterrupted();
        }
    });
    t->start();
    // An interrupt that comes before the sleep starts fails it at once, just
    // the same; either way the sleep ends only through the interrupt.
    ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
    t->interrupt();
    ASSERT_TRUE(t->join(5000));
    EXPECT_TRUE(failed);
}

TEST(ThreadTest, InterruptRunsTheInstalledActionAndWakesJoin) {
    std::atomic<bool> actionRan{false};
    std::atomic<bool> installed{false};
    std::atomic<bool> release{false};
    auto blocked = Thread::create([&] {
        // The standard sleep in the loop below does not notice interrupts, so the action itself
        // must set release to let the thread end. It sets actionRan first, so that the result is
        // in place before the loop can finish.
        platform::InterruptAction a([&] { actionRan = true; release = true; });
        installed = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    blocked->start();
    ASSERT_TRUE(eventually([&] { return installed.load(); }));
    blocked->interrupt();
    ASSERT_TRUE(blocked->join(5000));
    EXPECT_TRUE(actionRan);

    // A joiner that is interrupted gives up with InterruptedException.
    auto sleeper = Thread::create([] {
        try { Thread::sleep(60000); } catch (const InterruptedException&) {}
    });
    sleeper->start();
    std::atomic<bool> joining{false};
    std::atomic<bool> joinFailed{false};
    auto joiner = Thread::create([&] {
        joining = true;
        try { sleeper->join(); } catch (const InterruptedException&) { joinFailed = true; }
    });
    joiner->start();
    // Interrupted before or during the join, the join fails either way.
    ASSERT_TRUE(eventually([&] { return joining.load(); }));
    joiner->interrupt();
    ASSERT_TRUE(joiner->join(5000));
    EXPECT_TRUE(joinFailed);
    // Interrupting the joiner did not touch the thread it waited for, which still sleeps and needs
    // an interrupt of its own.
    sleeper->interrupt();
    ASSERT_TRUE(sleeper->join(5000));
}

TEST(ThreadTest, NestedInterruptActionGivesTheSlotBackToTheOuterOne) {
    std::atomic<int> outerRuns{0};
    std::atomic<int> innerRuns{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> release{false};
    auto t = Thread::create([&] {
        platform::InterruptAction outer([&] {
            ++outerRuns;
            release = true;
        });
        {
            // A blocking call inside the outer one installs its own action.
            platform::InterruptAction inner([&] { ++innerRuns; });
        }
        ready = true;
        // The loop also watches the interrupt status, so an outer action that was lost shows up as
        // a count of 0 and not as a stuck thread.
        while (!release && !Thread::currentThread()->isInterrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    t->start();
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    t->interrupt();
    ASSERT_TRUE(t->join(10000));
    EXPECT_EQ(1, outerRuns.load());
    EXPECT_EQ(0, innerRuns.load());

    // While the inner one lives, it is the one that runs.
    Thread::interrupted();
    // The weights tell the actions apart: the first interrupt must add 1 through the inner action,
    // the second 10 through the outer one, 11 in all. If both ran on the first interrupt, the sum
    // would be 21.
    std::atomic<int> runs{0};
    {
        platform::InterruptAction outer([&] { runs += 10; });
        {
            platform::InterruptAction inner([&] { runs += 1; });
            Thread::currentThread()->interrupt();
        }
        // Clears the status left by the interrupt above, so that the next one starts from the same
        // state.
        Thread::interrupted();
        Thread::currentThread()->interrupt();
    }
    Thread::interrupted();
    Thread::currentThread()->interrupt();  // no action left: only the flag
    EXPECT_TRUE(Thread::interrupted());
    EXPECT_EQ(11, runs.load());
}

// What a thread does after its body (its thread-local clean-up here) is over
// before join() returns: an owner that joins its threads and then lets the
// process end leaves nothing running into the teardown.
TEST(ThreadTest, JoinReturnsOnlyOnceTheThreadHasWhollyEnded) {
    // Static, because a local class and a lambda without captures cannot use the test's automatic
    // variables.
    static std::atomic<int> cleanedUp{0};
    struct Tail {
        ~Tail() {
            // The delay widens the gap between the end of the body and the end of the thread; a
            // join that waited for the body alone would still see 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow clean-up
            ++cleanedUp;
        }
    };
    for (bool timed : {false, true}) {
        // Starting from zero again makes each form of join prove itself.
        cleanedUp = 0;
        auto t = Thread::create([] {
            thread_local Tail tail;
            (void)&tail;
        });
        t->start();
        if (timed) {
            ASSERT_TRUE(t->join(10000));
        } else {
            t->join();
        }
        EXPECT_EQ(1, cleanedUp.load()) << (timed ? "join(ms)" : "join()");
    }
}

TEST(ThreadTest, AFailingBodyIsCaughtAndTheThreadEnds) {
    // An exception that left the function of a plain std::thread would end the process, so the
    // wrapper has to catch it.
    auto t = Thread::create([] { throw platform::IOException("boom"); }, "Failing");
    t->start();
    ASSERT_TRUE(t->join(5000));
    EXPECT_FALSE(t->isAlive());
    // A thread object can be started only once, even after its body has ended.
    EXPECT_THROW(t->start(), platform::IllegalStateException);
}

TEST(ThreadTest, JoinTimesOutAndForeignThreadsGetAThreadObject) {
    std::atomic<bool> release{false};
    auto t = Thread::create([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    t->start();
    // The body loops until release is set, so this join can only time out, and it reports that
    // with false.
    EXPECT_FALSE(t->join(10));
    EXPECT_TRUE(t->isAlive());
    release = true;
    EXPECT_TRUE(t->join(5000));

    std::string name;
    bool same = false;
    // This thread was not made by Thread::create. Its object must appear on demand, carry the name
    // set before, and be the same one on a second call.
    std::thread foreign([&] {
        Thread::setCurrentName("Foreign worker");
        auto self = Thread::currentThread();
        name = self->getName();
        same = self == Thread::currentThread();
    });
    foreign.join();
    EXPECT_EQ(name, "Foreign worker");
    EXPECT_TRUE(same);
}
