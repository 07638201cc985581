/*
 * Exercises the property table that the whole process shares: plain set, get and clear, the typed
 * readers with their defaults, the seeded platform settings, scoped overrides and use from several
 * threads. Setting and clearing hand back the previous value, and many of the checks rest on that.
 * Because the table outlives a test, the cases that write use keys of their own and leave them
 * cleared or restored.
 */
#include "platform/SystemProperties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using platform::ScopedSystemProperty;
using platform::SystemProperties;

TEST(SystemPropertiesTest, SetGetClearAndTypedReaders) {
    const std::string key = "tandrix.test.key";
    SystemProperties::clearProperty(key);
    EXPECT_FALSE(SystemProperties::getProperty(key));
    EXPECT_EQ(SystemProperties::getProperty(key, "dflt"), "dflt");
    // There was no earlier value, so the result is empty; the next call gets back the "1" stored
    // here.
    EXPECT_FALSE(SystemProperties::setProperty(key, "1"));
    EXPECT_EQ(SystemProperties::setProperty(key, "42"), "1");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 42);
    EXPECT_EQ(SystemProperties::getLong(key, 7), 42);
    // Trailing text spoils the whole number: the reader gives the default 7, not the leading 4.
    SystemProperties::setProperty(key, "4x");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 7);
    // This value is beyond 2147483647 but fits 64 bits, so getInteger falls back to its default
    // instead of truncating while getLong reads it.
    SystemProperties::setProperty(key, "99999999999");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 7);
    EXPECT_EQ(SystemProperties::getLong(key, 7), 99999999999LL);
    EXPECT_EQ(SystemProperties::clearProperty(key), "99999999999");
}

TEST(SystemPropertiesTest, BooleansAreTrueOrFalseAndAnythingElseGivesTheDefault) {
    const std::string key = "tandrix.test.bool";
    struct Case {
        std::optional<std::string> text;
        bool withFalseDefault;
        bool withTrueDefault;
    };
    // Only the words true and false count, in any letter case. For all other text, blanks and
    // digits included, the two columns differ because each repeats its default.
    const std::vector<Case> cases{
        {"true", true, true},   {"TRUE", true, true},   {"True", true, true},    {"false", false, false},
        {"FALSE", false, false}, {"yes", false, true},  {"1", false, true},      {"0", false, true},
        {"", false, true},      {" true", false, true}, {"truex", false, true},  {std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        ScopedSystemProperty p(key, c.text);
        const std::string shown = c.text ? '"' + *c.text + '"' : "absent";
        EXPECT_EQ(c.withFalseDefault, SystemProperties::getBoolean(key, false)) << shown;
        EXPECT_EQ(c.withTrueDefault, SystemProperties::getBoolean(key, true)) << shown;
    }
}

TEST(SystemPropertiesTest, PlatformSettingsAreSeeded) {
    EXPECT_TRUE(SystemProperties::getProperty("user.home"));
    EXPECT_EQ(SystemProperties::getProperty("os.name", ""), "Linux");
    EXPECT_TRUE(SystemProperties::getProperty("io.tmpdir"));
}

TEST(SystemPropertiesTest, ScopedPropertyRestoresTheOldValue) {
    const std::string key = "tandrix.test.scoped";
    SystemProperties::setProperty(key, "old");
    {
        ScopedSystemProperty p(key, "new");
        EXPECT_EQ(SystemProperties::getProperty(key, ""), "new");
        {
            // An empty optional hides the property for the scope. The scopes unwind from the
            // inside out: q puts back "new", then p puts back "old".
            ScopedSystemProperty q(key, std::nullopt);
            EXPECT_FALSE(SystemProperties::getProperty(key));
        }
        EXPECT_EQ(SystemProperties::getProperty(key, ""), "new");
    }
    EXPECT_EQ(SystemProperties::getProperty(key, ""), "old");
    SystemProperties::clearProperty(key);
}

TEST(SystemPropertiesTest, ConcurrentReadersAndWritersSeeTheirOwnWrites) {
    // Each thread owns a few keys and checks that it reads back what it
    // wrote while the others write, clear and copy the table.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number in the key keeps the threads apart, so a value that differs
                // from the one just written can only come from a fault in the table.
                const std::string key = "tandrix.test.c" + std::to_string(t) + "." + std::to_string(i % 3);
                const std::string value = std::to_string(i);
                SystemProperties::setProperty(key, value);
                if (SystemProperties::getProperty(key) != value) ++mismatches;
                if (i % 7 == 0 && SystemProperties::clearProperty(key) != value) ++mismatches;
                // This copies the whole table while other threads change it; the seeded entry must
                // be in every copy.
                if (i % 100 == 0 && SystemProperties::getProperties().count("os.name") != 1) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, mismatches.load());
    for (int t = 0; t < 4; ++t) {
        // The last round that clears is i = 1995, the highest multiple of 7 below 2000. It clears
        // key 0, which round 1998 writes again, so all three keys hold a value here.
        for (int k = 0; k < 3; ++k) {
            const std::string key = "tandrix.test.c" + std::to_string(t) + "." + std::to_string(k);
            // The last write of each key: i = 1998, 1999, 1997 (none of them cleared).
            EXPECT_EQ(std::to_string(1997 + (k + 1) % 3), SystemProperties::getProperty(key, "")) << key;
            SystemProperties::clearProperty(key);
        }
    }
}
