// Test programs log to the console at warn, so failures show what the engine
// said without drowning the output.
#include "platform/Logging.h"

#include <log4cxx/level.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Daemon threads (timers, pools, dispatchers) may still be running; end
    // the process without tearing the libraries down under them.
    std::fflush(nullptr);
    _exit(rc);
}
