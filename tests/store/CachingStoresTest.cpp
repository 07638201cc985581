// The caching and negative-caching decorators: which calls reach the store
// below, values held by the lru map and by their other holders, and the
// indexed forms' key listing.

#include "CountingStore.h"
#include "platform/Exception.h"
#include "store/CachingIndexedPrimitiveStore.h"
#include "store/CachingPrimitiveStore.h"
#include "store/NegativeCachingIndexedPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using storetest::CountingStore;

namespace {

using Below = CountingStore<const std::string>;
using Value = std::shared_ptr<const std::string>;
Value v(const std::string& s) { return std::make_shared<const std::string>(s); }

TEST(CachingPrimitiveStoreTest, RepeatedGetDoesNotReachTheStoreBelow) {
    auto below = std::make_shared<Below>();
    below->put("a", v("1"));
    store::CachingPrimitiveStore<const std::string> s(below);
    EXPECT_EQ(*s.get("a"), "1");
    EXPECT_EQ(*s.get("a"), "1");
    EXPECT_EQ(below->gets, 1);
    EXPECT_TRUE(s.containsKey("a"));
    EXPECT_EQ(below->contains, 0);
    // Misses are not remembered here.
    EXPECT_EQ(s.get("b"), nullptr);
    EXPECT_EQ(s.get("b"), nullptr);
    EXPECT_EQ(below->gets, 3);
    // After a removal the store below is asked again.
    s.remove("a");
    EXPECT_EQ(s.get("a"), nullptr);
    EXPECT_EQ(below->gets, 4);
    // A put is remembered and passed on.
    s.put("c", v("3"));
    EXPECT_EQ(*s.get("c"), "3");
    EXPECT_EQ(below->gets, 4);
    EXPECT_EQ(*below->get("c"), "3");
    EXPECT_THROW(s.put("d", nullptr), platform::NullPointerException);
    EXPECT_FALSE(below->containsKey("d"));
}

TEST(CachingPrimitiveStoreTest, ValuesBeyondTheLruStayWhileSomethingHoldsThem) {
    auto below = std::make_shared<Below>();
    below->freshCopies = true;
    for (const char* k : {"A", "B", "C"}) below->put(k, v(k));
    store::CachingPrimitiveStore<const std::string> s(below, 2);
    Value heldA = s.get("A");
    s.get("B");
    s.get("C");  // A leaves the lru, but is still held here
    ASSERT_EQ(below->gets, 3);
    EXPECT_EQ(s.get("A"), heldA);
    EXPECT_EQ(below->gets, 3);
    // Once nothing holds B (out of the lru after A and C), it is read again.
    s.get("C");
    s.get("A");
    EXPECT_EQ(*s.get("B"), "B");
    EXPECT_EQ(below->gets, 4);
}

TEST(CachingPrimitiveStoreTest, CloseOnceAndThenRefuse) {
    auto below = std::make_shared<Below>();
    store::CachingPrimitiveStore<const std::string> s(below);
    s.close();
    s.close();
    EXPECT_EQ(below->closes, 1);
    EXPECT_THROW(s.get("a"), platform::IOException);
}

TEST(CachingIndexedPrimitiveStoreTest, KeyListingFromTheLruOnlyWhenItHoldsEveryKey) {
    auto below = std::make_shared<Below>();
    below->put("x", v("1"));
    below->put("y", v("2"));
    store::CachingIndexedPrimitiveStore<const std::string> s(below);
    s.get("x");
    // The lru holds one of two keys: the store below answers.
    below->put("z-behind", v("3"));
    EXPECT_EQ(s.keySetClone(), (store::IndexedPrimitiveStore<const std::string>::KeySet{"x", "y", "z-behind"}));
    below->remove("z-behind");
    s.get("y");
    // Now the lru holds as many keys as the store: they are taken from it,
    // so a key put below behind the decorator's back does not show until the
    // counts differ.
    EXPECT_EQ(s.keySetClone(), (store::IndexedPrimitiveStore<const std::string>::KeySet{"x", "y"}));
    EXPECT_EQ(s.size(), 2);
    EXPECT_EQ(s.randomKeySetClone(5).size(), 2u);
}

TEST(NegativeCachingPrimitiveStoreTest, AbsentKeysAreRememberedUntilPut) {
    auto below = std::make_shared<Below>();
    store::NegativeCachingPrimitiveStore<const std::string> s(below);
    EXPECT_EQ(s.get("gone"), nullptr);
    EXPECT_EQ(s.get("gone"), nullptr);
    EXPECT_EQ(below->gets, 1);
    EXPECT_FALSE(s.containsKey("gone"));
    EXPECT_EQ(below->contains, 0);
    s.put("gone", v("back"));
    EXPECT_EQ(*s.get("gone"), "back");
    EXPECT_EQ(below->gets, 2);
    // After a removal it is known absent without asking.
    s.remove("gone");
    EXPECT_FALSE(s.containsKey("gone"));
    EXPECT_EQ(below->contains, 0);
    // A failed removal below does not remember the key.
    s.put("kept", v("1"));
    below->failNextWrite(std::make_exception_ptr(platform::IOException("no")));
    EXPECT_THROW(s.remove("kept"), platform::IOException);
    EXPECT_TRUE(s.containsKey("kept"));
}

TEST(NegativeCachingPrimitiveStoreTest, RemembersAtMostLruSizeKeys) {
    auto below = std::make_shared<Below>();
    store::NegativeCachingIndexedPrimitiveStore<const std::string> s(below, 2);
    s.get("a");
    s.get("b");
    s.get("a");  // a is the most recent again
    s.get("c");  // b drops out
    EXPECT_EQ(below->gets, 3);
    s.get("a");
    s.get("c");
    EXPECT_EQ(below->gets, 3);
    s.get("b");
    EXPECT_EQ(below->gets, 4);
    EXPECT_EQ(s.size(), 0);
    s.close();
    s.close();
    EXPECT_EQ(below->closes, 1);
}

}  // namespace
