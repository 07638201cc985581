// The memory store: map semantics, copies of the key set, and the shuffle
// behind random key sets (its random source injected).

#include "platform/Exception.h"
#include "store/PrimitiveMemoryStore.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using store::PrimitiveMemoryStore;

namespace {

using Store = PrimitiveMemoryStore<const std::string>;
std::shared_ptr<const std::string> v(const std::string& s) { return std::make_shared<const std::string>(s); }

TEST(PrimitiveMemoryStoreTest, MapOperationsAndClose) {
    Store s;
    s.put("a", v("1"));
    s.put("b", v("2"));
    s.put("a", v("3"));
    EXPECT_EQ(*s.get("a"), "3");
    EXPECT_EQ(s.size(), 2);
    s.remove("a");
    s.remove("absent");
    EXPECT_EQ(s.get("a"), nullptr);
    EXPECT_FALSE(s.containsKey("a"));
    // An empty value is stored like any other.
    s.put("none", nullptr);
    EXPECT_TRUE(s.containsKey("none"));
    EXPECT_EQ(s.get("none"), nullptr);
    s.close();
    EXPECT_EQ(s.size(), 0);
    EXPECT_FALSE(s.containsKey("b"));
    s.put("again", v("x"));
    EXPECT_EQ(s.size(), 1);
}

TEST(PrimitiveMemoryStoreTest, KeySetIsACopy) {
    Store s;
    s.put("a", v("1"));
    auto keys = s.keySetClone();
    s.put("b", v("2"));
    EXPECT_EQ(keys, (Store::KeySet{"a"}));
    keys.insert("c");
    EXPECT_FALSE(s.containsKey("c"));
}

TEST(PrimitiveMemoryStoreTest, RandomKeySets) {
    Store s;
    for (int i = 0; i < 10; ++i) s.put("k" + std::to_string(i), v("x"));
    EXPECT_TRUE(s.randomKeySetClone(0).empty());
    EXPECT_EQ(s.randomKeySetClone(100), s.keySetClone());
    EXPECT_EQ(s.randomKeySetClone(3).size(), 3u);
    EXPECT_THROW(s.randomKeySetClone(-1), platform::IllegalArgumentException);

    // Every key turns up in the samples of one key: the shuffle reaches all.
    std::map<std::string, int> seen;
    for (int i = 0; i < 400; ++i) seen[*s.randomKeySetClone(1).begin()]++;
    EXPECT_EQ(seen.size(), 10u);

    // With a source that always answers 0, the shuffle is a fixed rotation:
    // the first of the map's order moves to the back.
    Store fixed([](size_t) { return size_t{0}; });
    fixed.put("only", v("x"));
    fixed.put("two", v("y"));
    EXPECT_EQ(fixed.randomKeySetClone(2).size(), 2u);
    EXPECT_EQ(fixed.randomKeySetClone(1), fixed.randomKeySetClone(1));
}

}  // namespace
