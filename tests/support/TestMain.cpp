// Test programs log to the console at warn, so failures show what the engine
// said without drowning the output.
#include "platform/Logging.h"

#include <log4cxx/level.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
