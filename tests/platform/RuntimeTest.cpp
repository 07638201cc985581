#include "platform/Runtime.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

using platform::Runtime;
using testsupport::ChildProcess;

TEST(Runtime, ExitRunsEveryHookTogetherThenEndsWithTheStatus) {
    auto r = ChildProcess::run([] {
        // Each hook waits for the other: they only finish when they run at once.
        static std::atomic<int> started{0};
        for (const char* name : {"first", "second"}) {
            Runtime::addShutdownHook(name, [name] {
                ++started;
                while (started.load() < 2) std::this_thread::yield();
                std::fprintf(stderr, "hook %s\n", name);
            });
        }
        Runtime::addShutdownHook("gone", [] { std::fputs("removed hook ran\n", stderr); });
        EXPECT_TRUE(Runtime::removeShutdownHook("gone"));
        Runtime::exit(7);
    });
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find("hook first"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hook second"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("removed hook ran"), std::string::npos) << r.err;
}

TEST(Runtime, SigtermRunsTheHooksAndEndsWith143ASecondSignalEndsAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds signals back until the thread next enters the
    // library, and in one loaded full run a forked child never ran its
    // handler within 30 s (not seen in 27 runs alone or 24 at once). The plain
    // and AddressSanitizer runs cover this; the loader's SIGTERM test runs here.
    GTEST_SKIP() << "signal delivery to forked children is not dependable under ThreadSanitizer";
#endif
    {
        ChildProcess child([] {
            Runtime::addShutdownHook("Shutdown Thread", [] { std::fputs("Shutting down.\n", stderr); });
            Runtime::installSignalHandlers();
            std::fputs("ready\n", stderr);
            std::fflush(stderr);
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        ASSERT_TRUE(child.waitForErr("ready"));
        child.signal(SIGTERM);
        auto r = child.wait();
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_NE(r.err.find("Shutting down."), std::string::npos) << r.err;
    }
    {
        ChildProcess child([] {
            Runtime::addShutdownHook("stuck", [] {
                std::fputs("stuck hook\n", stderr);
                std::fflush(stderr);
                while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
            });
            Runtime::installSignalHandlers();
            std::fputs("ready\n", stderr);
            std::fflush(stderr);
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        ASSERT_TRUE(child.waitForErr("ready"));
        child.signal(SIGINT);
        ASSERT_TRUE(child.waitForErr("stuck hook"));
        child.signal(SIGINT);
        auto r = child.wait();
        EXPECT_EQ(r.status, 128 + SIGINT);
    }
}
