// The write-behind decorator: reads of queued values, coalescing, writes
// straight through when the queue is full, writer errors of any kind handed
// to the next caller once, refusal of pairs the store below would refuse,
// and close. The clock is frozen where the writer must not write on its own:
// with no time passing, its pause never ends and only flush drives it.

#include "CountingStore.h"
#include "support/TestText.h"
#include "platform/Exception.h"
#include "platform/Thread.h"
#include "store/WriteBehindIndexedPrimitiveStore.h"
#include "store/WriteBehindPrimitiveStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

using storetest::CountingStore;

namespace {

using Below = CountingStore<const std::string>;
using Value = std::shared_ptr<const std::string>;
using Store = store::WriteBehindPrimitiveStore<const std::string>;
using IndexedStore = store::WriteBehindIndexedPrimitiveStore<const std::string>;
Value v(const std::string& s) { return std::make_shared<const std::string>(s); }

Store::Clock frozen() {
    return [] { return int64_t{1}; };
}

TEST(WriteBehindStoreTest, ReadsSeeQueuedWritesBeforeTheyAreWritten) {
    auto below = std::make_shared<Below>();
    below->put("old", v("0"));
    IndexedStore s(below, 1000, frozen());
    s.put("new", v("1"));
    s.remove("old");
    EXPECT_EQ(*s.get("new"), "1");
    EXPECT_EQ(s.get("old"), nullptr);
    EXPECT_FALSE(s.containsKey("old"));
    EXPECT_TRUE(below->containsKey("old"));
    EXPECT_FALSE(below->containsKey("new"));
    // The count includes both queued changes.
    EXPECT_EQ(s.size(), 1);
    EXPECT_EQ(below->size(), 1);
    // Key listings wait for the queue.
    EXPECT_EQ(s.keySetClone(), (IndexedStore::KeySet{"new"}));
    EXPECT_FALSE(below->containsKey("old"));
    EXPECT_EQ(*below->get("new"), "1");
}

TEST(WriteBehindStoreTest, TwoPutsOfOneKeyMakeOneWrite) {
    auto below = std::make_shared<Below>();
    Store s(below, 1000, frozen());
    s.put("k", v("first"));
    s.put("k", v("second"));
    s.flush();
    EXPECT_EQ(below->puts, 1);
    EXPECT_EQ(*below->get("k"), "second");
    s.flush();  // empty: at once
}

TEST(WriteBehindStoreTest, TheWriterThreadIsNamedAfterTheStoreBelow) {
    // Remembers which thread wrote; flush's hand-over under the store's lock
    // makes the name visible to the test.
    struct NamingStore : Below {
        std::string writer;
        void put(const std::string& key, Value value) override {
            writer = platform::Thread::currentThread()->getName();
            Below::put(key, std::move(value));
        }
    };
    auto below = std::make_shared<NamingStore>();
    Store s(below, 1000, frozen());
    EXPECT_EQ(s.toString(), "WriteBehindPrimitiveStore[store=CountingStore]");
    s.put("k", v("1"));
    s.flush();
    EXPECT_EQ(below->writer, "Delayed Writer : CountingStore");
}

TEST(WriteBehindStoreTest, PutDuringTheWriteOfItsKeyIsWrittenRightAfter) {
    auto below = std::make_shared<Below>();
    below->shutGate();
    std::atomic<int64_t> now{1'000'000'000};
    Store s(below, 1000, [&now] { return now.load(); });
    s.put("k", v("first"));
    below->awaitWriter();  // the writer holds "first" at the gate
    s.put("k", v("second"));
    EXPECT_EQ(*s.get("k"), "second");
    // No time passes from here: a paced write would never come.
    below->openGate();
    ASSERT_TRUE(below->awaitWrites(2));
    EXPECT_EQ(*below->get("k"), "second");
    s.flush();
    EXPECT_EQ(below->puts, 2);
}

TEST(WriteBehindStoreTest, FullQueueWritesNewKeysStraightThrough) {
    auto below = std::make_shared<Below>();
    Store s(below, 2, frozen());
    s.put("a", v("1"));
    s.put("b", v("2"));
    s.put("c", v("3"));
    EXPECT_EQ(below->puts, 0);
    s.put("d", v("4"));
    EXPECT_EQ(below->puts, 1);
    EXPECT_TRUE(below->containsKey("d"));
    s.put("a", v("again"));  // already pending: queued
    s.remove("e");           // new: straight through
    EXPECT_EQ(below->puts, 1);
    EXPECT_EQ(below->removes, 1);
    s.flush();
    EXPECT_EQ(*below->get("a"), "again");
}

TEST(WriteBehindStoreTest, WriterErrorsOfAnyKindReachTheNextCallerOnce) {
    struct Case {
        const char* what;
        std::exception_ptr fault;
    };
    const Case cases[] = {
        {"disk full", std::make_exception_ptr(platform::IOException("disk full"))},
        {"not an I/O error", std::make_exception_ptr(std::runtime_error("not an I/O error"))},
    };
    for (const auto& c : cases) {
        auto below = std::make_shared<Below>();
        Store s(below);
        below->failNextWrite(c.fault);
        s.put("lost", v("x"));
        int raised = 0;
        // Whichever of the two calls comes after the failed write raises it.
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0)
                    s.flush();
                else
                    s.put("next", v("y"));
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.what);
                ++raised;
            }
        }
        EXPECT_EQ(raised, 1) << c.what;
        EXPECT_TRUE(s.isWriterAlive()) << c.what;
        s.put("after", v("z"));
        s.close();
        EXPECT_TRUE(below->containsKey("after")) << c.what;
        EXPECT_FALSE(below->containsKey("lost")) << c.what;
    }
}

TEST(WriteBehindStoreTest, PairsTheStoreBelowWouldRefuseFailThePut) {
    auto below = std::make_shared<Below>();
    below->check = [](const std::string&, const Value& value) {
        if (value->size() > 8) throw platform::IOException("Pair is too big");
    };
    Store s(below, 1000, frozen());
    EXPECT_THROW(s.put("k", v("far too long")), platform::IOException);
    EXPECT_FALSE(s.containsKey("k"));
    s.put("k", v("short"));
    s.remove("k");  // removals are never refused
    s.flush();
    EXPECT_FALSE(below->containsKey("k"));
}

TEST(WriteBehindStoreTest, CloseWritesTheQueueAndEndsTheWriter) {
    auto below = std::make_shared<Below>();
    Store s(below, 1000, frozen());
    s.put("k", v("1"));
    s.close();
    EXPECT_EQ(*below->get("k"), "1");
    EXPECT_EQ(below->closes, 1);
    EXPECT_FALSE(s.isWriterAlive());
    EXPECT_EQ(testsupport::messageOf([&] { s.put("x", v("2")); }), "Sorry, we're closed");
    EXPECT_THROW(s.remove("k"), platform::IOException);
    s.flush();
    below->put("k", v("behind"));
    EXPECT_EQ(*s.get("k"), "behind");
}

TEST(WriteBehindStoreTest, DestructionWritesWhatIsQueued) {
    auto below = std::make_shared<Below>();
    {
        Store s(below, 1000, frozen());
        s.put("k", v("1"));
    }
    EXPECT_EQ(*below->get("k"), "1");
}

}  // namespace
