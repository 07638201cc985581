#include "platform/SystemProperties.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::ScopedSystemProperty;
using platform::SystemProperties;

TEST(SystemPropertiesTest, SetGetClearAndTypedReaders) {
    const std::string key = "tandrix.test.key";
    SystemProperties::clearProperty(key);
    EXPECT_FALSE(SystemProperties::getProperty(key));
    EXPECT_EQ(SystemProperties::getProperty(key, "dflt"), "dflt");
    EXPECT_FALSE(SystemProperties::setProperty(key, "1"));
    EXPECT_EQ(SystemProperties::setProperty(key, "42"), "1");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 42);
    EXPECT_EQ(SystemProperties::getLong(key, 7), 42);
    SystemProperties::setProperty(key, "4x");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 7);
    SystemProperties::setProperty(key, "99999999999");
    EXPECT_EQ(SystemProperties::getInteger(key, 7), 7);
    EXPECT_EQ(SystemProperties::getLong(key, 7), 99999999999LL);
    SystemProperties::setProperty(key, "TRUE");
    EXPECT_TRUE(SystemProperties::getBoolean(key));
    SystemProperties::setProperty(key, "yes");
    EXPECT_FALSE(SystemProperties::getBoolean(key, true));
    EXPECT_EQ(SystemProperties::clearProperty(key), "yes");
    EXPECT_TRUE(SystemProperties::getBoolean(key, true));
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
            ScopedSystemProperty q(key, std::nullopt);
            EXPECT_FALSE(SystemProperties::getProperty(key));
        }
        EXPECT_EQ(SystemProperties::getProperty(key, ""), "new");
    }
    EXPECT_EQ(SystemProperties::getProperty(key, ""), "old");
    SystemProperties::clearProperty(key);
}

TEST(SystemPropertiesTest, ConcurrentReadersAndWritersAreSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                std::string key = "tandrix.test.c" + std::to_string((t + i) % 8);
                SystemProperties::setProperty(key, std::to_string(i));
                SystemProperties::getProperty(key);
                if (i % 7 == 0) SystemProperties::clearProperty(key);
                if (i % 100 == 0) SystemProperties::getProperties();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) SystemProperties::clearProperty("tandrix.test.c" + std::to_string(i));
    SUCCEED();
}
