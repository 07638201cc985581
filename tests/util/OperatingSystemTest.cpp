/*
 * Checks that a platform name counts as Windows when it contains "Windows" in exactly that case,
 * and that isWindows() keeps its first answer when the property changes later.
 */
#include "util/OperatingSystem.h"

#include "platform/SystemProperties.h"

#include <gtest/gtest.h>

namespace {

using util::OperatingSystem;

TEST(OperatingSystem, NamesContainingWindows) {
    struct Case {
        const char* name;
        bool windows;
    };
    const Case cases[] = {
        {"Windows XP", true}, {"Windows Vista", true}, {"Windows 10", true},
        {"Linux", false},     {"Mac OS X", false},     {"windows", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OperatingSystem::isWindowsName(c.name), c.windows) << c.name;
}

TEST(OperatingSystem, ReadsThePlatformNameOnce) {
    // Must come before the override below, which picks a name with the opposite answer, so a fresh
    // lookup would show.
    bool first = OperatingSystem::isWindows();
    EXPECT_EQ(first, OperatingSystem::isWindowsName(platform::SystemProperties::getProperty("os.name", "")));
    // A later change of the property does not move the stored flag.
    platform::ScopedSystemProperty other("os.name", first ? "Linux" : "Windows XP");
    EXPECT_EQ(OperatingSystem::isWindows(), first);
}

}  // namespace
