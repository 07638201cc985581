// Test programs log to the console at warn, so failures show what the engine
// said without drowning the output, and keep GSettings in a sandbox.
#include "platform/Logging.h"
#include "support/GSettingsSandbox.h"

#include <log4cxx/level.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TANDRIX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDRIX_LEAK_CHECK 1
#endif
#endif
#ifdef TANDRIX_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    // No test, nor an engine a test starts, may change the desktop's proxy
    // settings: GSettings goes to a keyfile of this process's own.
    testsupport::GSettingsSandbox::install();
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Daemon threads (timers, pools, dispatchers) may still be running; end
    // the process without tearing the libraries down under them.
    std::fflush(nullptr);
#ifdef TANDRIX_LEAK_CHECK
    // _exit skips the leak check that would run at exit, so run it here; what
    // the daemon threads still hold is reachable and not reported.
    if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
    std::fflush(nullptr);
#endif
    _exit(rc);
}
