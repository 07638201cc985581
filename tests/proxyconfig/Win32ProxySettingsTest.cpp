/*
 * Checks the settings record by itself: its text form, and how two flag words map to yes/no
 * properties. The record can be filled through single setters or through whole words, and both
 * ways must show up in the getters. Texts have a third state besides empty and filled, which is
 * none.
 */
#include "proxyconfig/Win32ProxySettings.h"

#include <gtest/gtest.h>

using proxyconfig::Win32ProxySettings;

// A text that was not set prints as null, while one set to "" prints as nothing between the
// colons, as in "Bypass=:". The two states must stay apart.
TEST(Win32ProxySettings, TextFormShowsFlagsAndTextsWithNoneAsNull) {
    Win32ProxySettings s;
    EXPECT_EQ(s.toString(),
              "ProxyEnabled=false:DirectEnabled=false:AutoConfigEnabled=false:AutoDiscoveryEnabled=false:"
              "Proxy=null:Bypass=null:AutoConfigUrl=null");
    EXPECT_EQ(s.getConnectionFlags(), 0u);
    EXPECT_EQ(s.getAutoDetectFlags(), 0u);
    s.setProxyEnabled(true);
    s.setAutoDiscoveryEnabled(true);
    s.setProxy(std::string("h:8080"));
    s.setBypass(std::string(""));
    EXPECT_EQ(s.toString(),
              "ProxyEnabled=true:DirectEnabled=false:AutoConfigEnabled=false:AutoDiscoveryEnabled=true:"
              "Proxy=h:8080:Bypass=:AutoConfigUrl=null");
}

TEST(Win32ProxySettings, EachFlagIsExactlyItsBitAndOtherBitsAreDropped) {
    struct Case {
        uint32_t connection, autoDetect;
        // The columns follow the connection bits upwards from 0x1 to 0x8, so 0x5 means direct and
        // autoConfig.
        bool direct, proxy, autoConfig, discovery;
        // Likewise for the auto-detect bits, from 0x01 for userSet to 0x40 for suspect.
        bool userSet, alwaysDetect, detectionRun, migrated, dontCache, cacheInit, suspect;
    } cases[] = {
        {0x1, 0x01, true, false, false, false, true, false, false, false, false, false, false},
        {0x2, 0x02, false, true, false, false, false, true, false, false, false, false, false},
        {0x4, 0x04, false, false, true, false, false, false, true, false, false, false, false},
        {0x8, 0x08, false, false, false, true, false, false, false, true, false, false, false},
        {0x5, 0x10, true, false, true, false, false, false, false, false, true, false, false},
        {0xF0, 0x20, false, false, false, false, false, false, false, false, false, true, false},
        {0xFFFFFFFF, 0x40, true, true, true, true, false, false, false, false, false, false, true},
        {0, 0xFFFFFF80, false, false, false, false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.connection << "/" << c.autoDetect);
        Win32ProxySettings s;
        s.setConnectionFlags(c.connection);
        s.setAutoDetectFlags(c.autoDetect);
        EXPECT_EQ(s.isDirectEnabled(), c.direct);
        EXPECT_EQ(s.isProxyEnabled(), c.proxy);
        EXPECT_EQ(s.isAutoConfigEnabled(), c.autoConfig);
        EXPECT_EQ(s.isAutoDiscoveryEnabled(), c.discovery);
        EXPECT_EQ(s.isUserSet(), c.userSet);
        EXPECT_EQ(s.shouldAlwaysDetect(), c.alwaysDetect);
        EXPECT_EQ(s.isDetectionRun(), c.detectionRun);
        EXPECT_EQ(s.isMigrated(), c.migrated);
        EXPECT_EQ(s.dontCacheProxyResult(), c.dontCache);
        EXPECT_EQ(s.shouldCacheInitRun(), c.cacheInit);
        EXPECT_EQ(s.isDetectionSuspect(), c.suspect);
        // The words read back hold known bits alone: 0xF0 comes back as 0, and 0xFFFFFF80 as
        // auto-detect flags does too.
        EXPECT_EQ(s.getConnectionFlags(), c.connection & 0xF);
        EXPECT_EQ(s.getAutoDetectFlags(), c.autoDetect & 0x7F);
    }
}
