/*
 * These tests pin down a map that keeps its entries in order of use and drops the eldest when an
 * insertion exceeds its bound. Iteration runs from least to most recently used, so the key lists
 * compared here show the eviction order directly. The last test overrides the hook that decides on
 * eviction.
 */
#include "util/LruMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using util::LruMap;

namespace {

std::vector<std::string> keysOf(const LruMap<std::string, int>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(LruMapTest, EvictsLeastRecentlyUsedOnInsertion) {
    LruMap<std::string, int> map(2);
    map.put("a", 1);
    map.put("b", 2);
    // This get makes "a" the most recent, leaving "b" as the eldest when "c" arrives.
    EXPECT_EQ(map.get("a"), 1);
    map.put("c", 3);
    EXPECT_FALSE(map.containsKey("b"));
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(map.size(), 2u);
}

TEST(LruMapTest, StoringUnderExistingKeyMovesItAndRemovesNothing) {
    LruMap<std::string, int> map(3);
    map.put("a", 1);
    map.put("b", 2);
    map.put("c", 3);
    // Returns the value it replaces. The size stays at 3, so nothing is evicted, but "a" moves to
    // the end and "b" is next to go.
    EXPECT_EQ(map.put("a", 10), 1);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"b", "c", "a"}));
    map.put("d", 4);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"c", "a", "d"}));
    EXPECT_EQ(map.get("a"), 10);
}

TEST(LruMapTest, LookupsWithoutGetDoNotReorder) {
    LruMap<std::string, int> map(2);
    map.put("a", 1);
    map.put("b", 2);
    EXPECT_TRUE(map.containsKey("a"));
    EXPECT_EQ(map.get("zz"), std::nullopt);
    map.put("c", 3);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"b", "c"}));
}

TEST(LruMapTest, RemoveClearAndEraseKeepIndexConsistent) {
    LruMap<std::string, int> map(4);
    for (int i = 0; i < 4; ++i) map.put(std::to_string(i), i);
    EXPECT_EQ(map.remove("1"), 1);
    EXPECT_EQ(map.remove("1"), std::nullopt);
    // With "1" already removed, the first entry is the eldest, "0".
    map.erase(map.begin());
    EXPECT_FALSE(map.containsKey("0"));
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"2", "3"}));
    // Freed room is used before anything is evicted.
    map.put("x", 9);
    map.put("y", 9);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"2", "3", "x", "y"}));
    map.clear();
    EXPECT_TRUE(map.isEmpty());
    map.put("z", 1);
    EXPECT_EQ(map.get("z"), 1);
}

TEST(LruMapTest, ManyInsertionsStayWithinBound) {
    LruMap<int, int> map(100);
    for (int i = 0; i < 10000; ++i) {
        map.put(i, i);
        // Mixes hits and misses: at i = 9999 it asks for 4999, evicted long before. A miss must
        // not add an entry.
        if (i % 3 == 0) map.get(i / 2);
    }
    EXPECT_EQ(map.size(), 100u);
    EXPECT_TRUE(map.containsKey(9999));
    size_t n = 0;
    for (const auto& entry : map) n += map.containsKey(entry.first) ? 1 : 0;
    EXPECT_EQ(n, 100u);
}

TEST(LruMapTest, EvictionHookCanBeReplaced) {
    // A subclass deciding on its own: keep only even keys as the eldest.
    struct KeepsEvenEldest : LruMap<int, int> {
        KeepsEvenEldest() : LruMap(1) {}
        // Asked after an insertion; true removes the eldest. With 2, 3 and 4 the eldest stays 2,
        // so all three remain despite the bound of 1. A lone 1 is itself the eldest and goes at
        // once.
        bool removeEldestEntry(const value_type& eldest) override { return eldest.first % 2 != 0; }
    };
    KeepsEvenEldest map;
    map.put(2, 0);
    map.put(3, 0);
    map.put(4, 0);
    EXPECT_EQ(map.size(), 3u);
    KeepsEvenEldest odd;
    odd.put(1, 0);
    EXPECT_TRUE(odd.isEmpty());
}
