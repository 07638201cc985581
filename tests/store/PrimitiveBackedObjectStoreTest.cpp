// The object store over three key/value stores: keys, links, replaced
// entries with their cost reports, access counting on copies, and the repair
// of broken links between the three stores on reads.

#include "platform/Exception.h"
#include "store/AccessStatisticsImpl.h"
#include "store/BoundedObjectStore.h"
#include "store/PrimitiveBackedObjectStore.h"
#include "store/PrimitiveMemoryStore.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using store::AbstractObjectStoreEntry;

namespace {

using Text = const std::string;
using IdStore = store::PrimitiveMemoryStore<const std::string>;
using ValueStore = store::PrimitiveMemoryStore<Text>;
using EntryStore = store::PrimitiveMemoryStore<const store::ObjectStoreEntry>;
using Keys = AbstractObjectStoreEntry::Keys;

const char* const LOGGER = "com.ravazivadazizod.store.PrimitiveBackedObjectStore";

// Records the cost reports; bare puts get an entry with the unique id
// "id-" + key and cost 1.
class TestStore : public store::PrimitiveBackedObjectStore<Text> {
public:
    TestStore(std::shared_ptr<IdStore> ids, std::shared_ptr<ValueStore> values, std::shared_ptr<EntryStore> entries,
              const int64_t* now)
        : PrimitiveBackedObjectStore(ids, values, entries, [now] { return *now; }) {}

    std::vector<int64_t> grew;
    std::vector<int64_t> shrunk;

    using PrimitiveBackedObjectStore::copyAndRemoveKey;
    using PrimitiveBackedObjectStore::setAccessBatch;
    using PrimitiveBackedObjectStore::setReadCache;

    // The read cache's own form and the values issued over it, when set.
    std::function<Value(const std::string&, const Value&)> keep;
    std::function<Value(const std::string&, const Value&)> issueOver;

protected:
    EntryPtr createEntry(const std::string& key, const Value&) override {
        return AbstractObjectStoreEntry::createDefault(key, "id-" + key, 100);
    }
    Value keptForm(const std::string& id, const Value& value) override {
        return keep ? keep(id, value) : value;
    }
    Value issue(const std::string& id, const Value& kept) override { return issueOver ? issueOver(id, kept) : kept; }
    void storeGrew(int64_t cost) override { grew.push_back(cost); }
    void storeShrunk(int64_t cost) override { shrunk.push_back(cost); }
};

std::shared_ptr<Text> v(const std::string& s) { return std::make_shared<Text>(s); }

std::shared_ptr<const AbstractObjectStoreEntry> entry(const std::string& key, const std::string& id, int64_t cost) {
    auto e = AbstractObjectStoreEntry::createDefault(key, id, 100);
    auto stats = e->getAccessStatistics()->clone();
    stats->setStorageCost(cost);
    e->setAccessStatistics(stats);
    return e;
}

class PrimitiveBackedObjectStoreTest : public ::testing::Test {
protected:
    int64_t now = 1000;
    std::shared_ptr<IdStore> ids = std::make_shared<IdStore>();
    std::shared_ptr<ValueStore> values = std::make_shared<ValueStore>();
    std::shared_ptr<EntryStore> entries = std::make_shared<EntryStore>();
    TestStore s{ids, values, entries, &now};
};

TEST_F(PrimitiveBackedObjectStoreTest, GetCountsAccessesOnCopies) {
    s.put("k", v("x"));
    const auto before = s.getEntry("k");
    now = 2000;
    EXPECT_EQ(*s.get("k"), "x");
    now = 3000;
    EXPECT_EQ(*s.get("k"), "x");
    EXPECT_EQ(*s.peek("k"), "x");

    const auto after = s.getEntry("k");
    EXPECT_EQ(after->getAccessStatistics()->getAccessCount(), 3);
    EXPECT_EQ(after->getAccessStatistics()->getLastAccessTime(), 3000);
    EXPECT_EQ(after->getAccessStatistics()->getCreationTime(), 100);
    // What was handed out before is untouched.
    EXPECT_EQ(before->getAccessStatistics()->getAccessCount(), 1);
    EXPECT_EQ(before->getAccessStatistics()->getLastAccessTime(), 100);
    EXPECT_EQ(s.getAccessStatistics("k")->getAccessCount(), 3);
    EXPECT_EQ(s.get("absent"), nullptr);
}

// Reads' access updates held in memory: a read writes nothing below and
// getEntry answers the held copy; the held copies go down in one batch when
// maxHeld of them wait, when the oldest has waited its time, and when asked
// (as close does); any other write of a record replaces its held copy.
TEST_F(PrimitiveBackedObjectStoreTest, HeldAccessesReachTheRecordsInBatches) {
    s.setAccessBatch(2, 500);
    for (const char* k : {"a", "b", "c"}) s.put(k, v(k));
    auto stored = [&](const std::string& id) { return entries->get(id)->getAccessStatistics()->getAccessCount(); };

    now = 1100;
    s.get("a");
    s.get("a");
    EXPECT_EQ(s.getEntry("a")->getAccessStatistics()->getAccessCount(), 3);
    EXPECT_EQ(s.getEntry("a")->getAccessStatistics()->getLastAccessTime(), 1100);
    EXPECT_EQ(stored("id-a"), 1);
    s.get("b");  // two held: the batch goes down
    EXPECT_EQ(stored("id-a"), 3);
    EXPECT_EQ(stored("id-b"), 2);

    now = 1200;
    s.get("c");
    EXPECT_EQ(stored("id-c"), 1);
    now = 1700;  // the oldest held has waited 500 ms
    s.get("c");
    EXPECT_EQ(stored("id-c"), 3);

    // A link rewrites the record from the held copy, which it replaces.
    s.get("a");
    s.link("a", "a2");
    EXPECT_EQ(stored("id-a"), 4);
    EXPECT_EQ(entries->get("id-a")->getKeyCount(), 2);
    s.get("a2");
    s.remove("a");
    EXPECT_EQ(stored("id-a"), 5);
    EXPECT_EQ(entries->get("id-a")->getKeyCount(), 1);
    // A value that vanished takes every key of the held record with it.
    s.get("a2");
    values->remove("id-a");
    EXPECT_EQ(s.get("a2"), nullptr);
    EXPECT_FALSE(s.containsKey("a2"));
    EXPECT_EQ(entries->get("id-a"), nullptr);

    s.get("b");
    EXPECT_EQ(stored("id-b"), 2);
    // A held copy handed out stays as it was: the next read counts on a
    // new copy.
    const auto seen = s.getEntry("b");
    s.get("b");
    EXPECT_EQ(seen->getAccessStatistics()->getAccessCount(), 3);
    EXPECT_EQ(s.getEntry("b")->getAccessStatistics()->getAccessCount(), 4);
    s.writeHeldAccesses();
    EXPECT_EQ(stored("id-b"), 4);
}

// The store's own read cache answers only what every change since has left
// true: new values, links, removals, a value stored anew under an id that
// cached keys point at; and reads through it are still counted.
TEST_F(PrimitiveBackedObjectStoreTest, ReadCacheFollowsEveryChange) {
    s.setReadCache(2);
    s.setAccessBatch(100, 1000000);
    s.put("a", v("1"));
    EXPECT_EQ(*s.get("a"), "1");
    s.put("a", v("2"));
    EXPECT_EQ(*s.get("a"), "2");
    s.link("a", "b");
    EXPECT_EQ(*s.get("b"), "2");
    EXPECT_EQ(*s.get("a"), "2");
    s.remove("a");
    EXPECT_EQ(s.get("a"), nullptr);
    EXPECT_EQ(*s.get("b"), "2");
    s.put("c", v("3"), entry("c", "id-a", 1), false);
    EXPECT_EQ(*s.get("b"), "3");
    EXPECT_EQ(*s.get("c"), "3");

    // More keys than the cache holds: it starts afresh, and counts stay right.
    for (const char* k : {"x", "y", "z"}) s.put(k, v(k));
    for (int round = 0; round < 3; ++round)
        for (const char* k : {"x", "y", "z"}) EXPECT_EQ(*s.get(k), k);
    for (const char* k : {"x", "y", "z"}) EXPECT_EQ(s.getEntry(k)->getAccessStatistics()->getAccessCount(), 4) << k;
    s.writeHeldAccesses();
    for (const char* k : {"x", "y", "z"})
        EXPECT_EQ(entries->get(std::string("id-") + k)->getAccessStatistics()->getAccessCount(), 4) << k;
    s.remove("x");
    EXPECT_EQ(s.get("x"), nullptr);
}

// A store may keep a form of its own in the read cache and issue a new
// value over it per read: a refused issue reads through again, a store whose
// values follow their records drops a key at every write of its record, and
// every read is counted either way.
TEST_F(PrimitiveBackedObjectStoreTest, ReadCacheIssuesValuesOverItsKeptForm) {
    s.setReadCache(4, true);
    s.setAccessBatch(100, 1000000);
    bool refuse = false;
    int issued = 0;
    s.keep = [](const std::string& id, const TestStore::Value& value) { return v(id + ":" + *value); };
    s.issueOver = [&](const std::string&, const TestStore::Value& kept) {
        ++issued;
        return refuse ? TestStore::Value() : v("issued " + *kept);
    };
    s.put("a", v("1"));
    struct Step {
        std::function<void()> before;
        const char* read;
        int issuesAfter;
    };
    const Step steps[] = {
        {[] {}, "1", 0},                                   // read through, kept
        {[] {}, "issued id-a:1", 1},                       // from the cache
        {[&] { refuse = true; }, "1", 2},                  // refused: read through
        {[&] { refuse = false; }, "issued id-a:1", 3},     // kept again
        {[&] { s.link("a", "b"); }, "1", 3},               // its record written
        {[&] { s.put("a", v("2")); }, "2", 3},             // a new value
        {[] {}, "issued id-a:2", 4},
    };
    for (const Step& step : steps) {
        step.before();
        const auto value = s.get("a");
        ASSERT_NE(value, nullptr) << step.read;
        EXPECT_EQ(*value, step.read);
        EXPECT_EQ(issued, step.issuesAfter) << step.read;
        EXPECT_TRUE(s.containsKey("a"));
    }
    EXPECT_EQ(*s.peek("a"), "2");
    // The put of a new value began a new record (count 1): the last two
    // reads count on it.
    EXPECT_EQ(s.getEntry("a")->getAccessStatistics()->getAccessCount(), 3);
    s.remove("a");
    EXPECT_EQ(s.get("a"), nullptr);
    EXPECT_FALSE(s.containsKey("a"));
}

// getWithEntry is get and getEntry in one: in every way a read may count
// (written at once, held in memory, through the read cache), the record it
// hands out is the one getEntry answers next, what it handed out before never
// changes, and a write is seen by the next read.
TEST(PrimitiveBackedObjectStoreGetWithEntryTest, AnswersAsGetThenGetEntry) {
    struct Case {
        const char* name;
        size_t maxHeld;
        size_t readCache;
    };
    const std::vector<Case> cases = {
        {"written at once", 0, 0}, {"held", 100, 0}, {"read cache", 0, 8}, {"held, read cache", 100, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 1000;
        auto entries = std::make_shared<EntryStore>();
        TestStore s(std::make_shared<IdStore>(), std::make_shared<ValueStore>(), entries, &now);
        if (c.maxHeld > 0) s.setAccessBatch(c.maxHeld, 1000000);
        if (c.readCache > 0) s.setReadCache(c.readCache);
        s.put("k", v("x"));
        s.put("other", v("y"));

        // Each record handed out with the count it had then.
        std::vector<std::pair<std::shared_ptr<const store::ObjectStoreEntry>, int64_t>> handedOut;
        int64_t count = 1;
        for (int64_t read = 1; read <= 4; ++read) {
            now = 1000 + read;
            auto [value, record] = s.getWithEntry("k");
            ++count;
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, "x");
            ASSERT_TRUE(record);
            EXPECT_EQ(record->getUniqueId(), "id-k");
            EXPECT_EQ(record->getAccessStatistics()->getAccessCount(), count);
            EXPECT_EQ(record->getAccessStatistics()->getLastAccessTime(), now);
            EXPECT_TRUE(AbstractObjectStoreEntry::sameContent(*record, *s.getEntry("k")));
            handedOut.emplace_back(record, count);
            // A plain read in between counts on the same record.
            if (read == 2) {
                s.get("k");
                ++count;
            }
        }
        EXPECT_EQ(s.getEntry("k")->getAccessStatistics()->getAccessCount(), 6);
        // Nothing handed out was changed by a later read.
        for (const auto& [record, then] : handedOut) EXPECT_EQ(record->getAccessStatistics()->getAccessCount(), then);
        // The other key is not touched.
        EXPECT_EQ(s.getEntry("other")->getAccessStatistics()->getAccessCount(), 1);

        // A new value under the key is what the next read gives.
        s.put("k", v("z"), entry("k", "id-k2", 1), false);
        auto [value, record] = s.getWithEntry("k");
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, "z");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getUniqueId(), "id-k2");
        EXPECT_EQ(record->getAccessStatistics()->getAccessCount(), 2);

        // Removed or never stored: neither part.
        s.remove("k", false);
        auto gone = s.getWithEntry("k");
        EXPECT_FALSE(gone.first);
        EXPECT_FALSE(gone.second);
        auto absent = s.getWithEntry("absent");
        EXPECT_FALSE(absent.first);
        EXPECT_FALSE(absent.second);
    }
}

TEST_F(PrimitiveBackedObjectStoreTest, PutOverOneKeyEntryReplacesIt) {
    EXPECT_EQ(s.put("k", v("first"), entry("k", "id1", 5), true), nullptr);
    EXPECT_EQ(*s.put("k", v("second"), entry("k", "id2", 7), true), "first");
    EXPECT_EQ(s.size(), 1);
    EXPECT_EQ(values->get("id1"), nullptr);
    EXPECT_EQ(entries->get("id1"), nullptr);
    EXPECT_EQ(*s.get("k"), "second");
    EXPECT_EQ(s.grew, (std::vector<int64_t>{5, 7}));
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{5}));
    // Without the flag nothing is looked up or returned.
    EXPECT_EQ(s.put("k", v("third"), entry("k", "id3", 1), false), nullptr);
}

TEST_F(PrimitiveBackedObjectStoreTest, PutOverSharedEntryKeepsTheOtherKeys) {
    s.put("a", v("shared"), entry("a", "id1", 5), true);
    s.link("a", "b");
    s.put("a", v("own"), entry("a", "id2", 3), true);
    EXPECT_EQ(*s.get("a"), "own");
    EXPECT_EQ(*s.get("b"), "shared");
    EXPECT_EQ(*s.getEntry("b")->keys(), (Keys{"b"}));
    EXPECT_TRUE(s.shrunk.empty());
    EXPECT_EQ(s.size(), 2);
}

// A new record of the same object (a resumed file stored again under its
// unique id) replaces the old record without removing the object: a disk
// store would delete the file both records name. The old record's other
// keys stay with the object.
TEST_F(PrimitiveBackedObjectStoreTest, PutOfTheSameObjectAgainKeepsItAndItsKeys) {
    struct RemovalLog : ValueStore {
        std::vector<std::string> removed;
        void remove(const std::string& key) override {
            removed.push_back(key);
            ValueStore::remove(key);
        }
    };
    auto logged = std::make_shared<RemovalLog>();
    TestStore t{ids, logged, entries, &now};
    t.put("k", v("partial"), entry("k", "id1", 5), true);
    t.link("k", "alias");
    EXPECT_EQ(*t.put("k", v("complete"), entry("k", "id1", 9), true), "partial");
    EXPECT_TRUE(logged->removed.empty());
    EXPECT_EQ(*t.get("k"), "complete");
    EXPECT_EQ(*t.get("alias"), "complete");
    EXPECT_EQ(*t.getEntry("k")->keys(), (Keys{"k", "alias"}));
    EXPECT_EQ(t.getEntry("k")->getAccessStatistics()->getStorageCost(), 9);
    EXPECT_EQ(t.grew, (std::vector<int64_t>{5, 9}));
    EXPECT_EQ(t.shrunk, (std::vector<int64_t>{5}));
    EXPECT_EQ(t.size(), 2);
}

TEST_F(PrimitiveBackedObjectStoreTest, LinkedKeysShareOneEntry) {
    s.put("a", v("x"), entry("a", "id1", 4), true);
    EXPECT_EQ(*s.link("a", "b"), "x");
    EXPECT_EQ(*s.getEntry("b")->keys(), (Keys{"a", "b"}));
    EXPECT_EQ(s.size(), 2);
    // Linking again, or a key to itself, changes nothing.
    EXPECT_EQ(*s.link("a", "b"), "x");
    EXPECT_EQ(*s.link("a", "a"), "x");
    EXPECT_EQ(*s.getEntry("a")->keys(), (Keys{"a", "b"}));
    EXPECT_EQ(s.link("absent", "c"), nullptr);
    EXPECT_FALSE(s.containsKey("c"));

    EXPECT_EQ(*s.remove("a"), "x");
    EXPECT_EQ(*s.get("b"), "x");
    EXPECT_TRUE(s.shrunk.empty());
    EXPECT_EQ(*s.remove("b", true), "x");
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(values->size(), 0);
    EXPECT_EQ(entries->size(), 0);
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{4}));
    EXPECT_EQ(s.remove("b", true), nullptr);
}

TEST_F(PrimitiveBackedObjectStoreTest, LinkTakesTheKeyFromItsOldEntry) {
    s.put("a", v("x"), entry("a", "id1", 1), true);
    s.put("b", v("y"), entry("b", "id2", 2), true);
    EXPECT_EQ(*s.link("a", "b"), "x");
    EXPECT_EQ(*s.get("b"), "x");
    EXPECT_EQ(values->get("id2"), nullptr);
    EXPECT_EQ(entries->get("id2"), nullptr);
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{2}));

    // An entry with other keys keeps them.
    s.put("c", v("z"), entry("c", "id3", 1), true);
    s.link("c", "d");
    s.link("a", "d");
    EXPECT_EQ(*s.getEntry("c")->keys(), (Keys{"c"}));
    EXPECT_EQ(*s.getEntry("d")->keys(), (Keys{"a", "b", "d"}));
}

TEST_F(PrimitiveBackedObjectStoreTest, RemoveWithoutValueLookup) {
    s.put("a", v("x"), entry("a", "id1", 1), true);
    EXPECT_EQ(s.remove("a", false), nullptr);
    EXPECT_FALSE(s.containsKey("a"));
    EXPECT_EQ(values->size(), 0);
}

// A value store whose reads of the ids given fail, as a header file lost
// between the writes of the stores does.
class UnreadableValues : public ValueStore {
public:
    std::set<std::string> unreadable;
    Value get(const std::string& key) override {
        if (unreadable.count(key)) throw platform::FileNotFoundException(key + " (No such file or directory)");
        return ValueStore::get(key);
    }
};

// A remove whose value cannot be read still removes the key, from the index
// and from its record; the entry's other key stays.
TEST(PrimitiveBackedObjectStoreRemoveTest, AnUnreadableValueDoesNotStopTheRemoval) {
    int64_t now = 1000;
    auto ids = std::make_shared<IdStore>();
    auto values = std::make_shared<UnreadableValues>();
    auto entries = std::make_shared<EntryStore>();
    TestStore s{ids, values, entries, &now};
    s.put("a", v("x"), entry("a", "id1", 1), true);
    s.link("a", "b");
    values->unreadable.insert("id1");
    EXPECT_THROW(s.get("a"), platform::IOException);

    EXPECT_EQ(s.remove("a"), nullptr);
    EXPECT_FALSE(s.containsKey("a"));
    EXPECT_EQ(ids->get("a"), nullptr);
    ASSERT_NE(entries->get("id1"), nullptr);
    EXPECT_EQ(*entries->get("id1")->keys(), (Keys{"b"}));
    EXPECT_TRUE(s.containsKey("b"));
    EXPECT_EQ(s.remove("a"), nullptr);  // nothing left to remove

    values->unreadable.clear();
    const auto last = s.remove("b");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, "x");
    EXPECT_EQ(s.size(), 0);
}

TEST_F(PrimitiveBackedObjectStoreTest, VanishedValueIsRepairedOnRead) {
    s.put("a", v("x"), entry("a", "id1", 6), true);
    s.link("a", "b");
    values->remove("id1");
    EXPECT_EQ(s.peek("a"), nullptr);
    EXPECT_FALSE(s.containsKey("a"));
    EXPECT_FALSE(s.containsKey("b"));
    EXPECT_EQ(entries->get("id1"), nullptr);
    // The cost of a value lost that way is reported as it was.
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{6}));

    s.put("c", v("y"), entry("c", "id2", 1), true);
    values->remove("id2");
    EXPECT_EQ(s.get("c"), nullptr);
    EXPECT_EQ(s.size(), 0);
}

TEST_F(PrimitiveBackedObjectStoreTest, VanishedRecordIsRepairedOnRead) {
    const std::string reverse =
        "A reverse index entry has unexpectedly disappeared. This may result in a storage leak due to orphaned keys "
        "not being properly reclaimed in the index.  key=a, id=id1";
    {
        testsupport::LogCapture log(LOGGER);
        s.put("a", v("x"), entry("a", "id1", 6), true);
        entries->remove("id1");
        EXPECT_EQ(s.getEntry("a"), nullptr);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{reverse}));
        EXPECT_FALSE(s.containsKey("a"));
        EXPECT_EQ(values->get("id1"), nullptr);
        EXPECT_EQ(s.shrunk, (std::vector<int64_t>{0}));
    }
    {
        testsupport::LogCapture log(LOGGER);
        s.put("a", v("x"), entry("a", "id1", 6), true);
        entries->remove("id1");
        EXPECT_EQ(s.get("a"), nullptr);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   reverse, "peek() was successful, but getEntry() failed.  The preceeding warning "
                                            "message should contain more information.  key=a"}));
        EXPECT_FALSE(s.containsKey("a"));
    }
}

TEST_F(PrimitiveBackedObjectStoreTest, LinkFromKeyWhoseRecordVanished) {
    s.put("a", v("x"), entry("a", "id1", 1), true);
    entries->remove("id1");
    try {
        s.link("a", "b");
        FAIL() << "linked";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "BUG: non-null result with null entry (or vise versa)");
    }
    EXPECT_FALSE(s.containsKey("b"));
}

TEST_F(PrimitiveBackedObjectStoreTest, RefusedPuts) {
    s.put("old", v("o"), entry("old", "id0", 1), true);
    try {
        s.put("k", v("x"), entry("other", "id1", 1), true);
        FAIL() << "stored";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Entry must contain key: entry=AbstractObjectStore.Entry[uniqueId=id1,", 0),
                  0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(", key=k"), std::string::npos);
    }
    auto noId = AbstractObjectStoreEntry::createDefault("k", "", 1);
    EXPECT_THROW(s.put("k", v("x"), noId, true), platform::IllegalArgumentException);
    auto noStats = AbstractObjectStoreEntry::createDefault("k", "id2", 1);
    noStats->setAccessStatistics(nullptr);
    EXPECT_THROW(s.put("k", v("x"), noStats, true), platform::IllegalArgumentException);
    EXPECT_THROW(s.put("k", nullptr, entry("k", "id3", 1), true), platform::NullPointerException);
    EXPECT_THROW(s.put("k", v("x"), nullptr, true), platform::NullPointerException);
    EXPECT_EQ(s.size(), 1);
    EXPECT_EQ(values->size(), 1);
    EXPECT_EQ(entries->size(), 1);
    EXPECT_TRUE(s.grew.size() == 1);
}

TEST_F(PrimitiveBackedObjectStoreTest, ZeroCostIsStoredWithAWarning) {
    testsupport::LogCapture log(LOGGER);
    s.put("k", v("x"), entry("k", "id1", 0), true);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Entry added with zero storage cost : entry=AbstractObjectStore.Entry[", 0), 0u);
    EXPECT_EQ(*s.get("k"), "x");
    EXPECT_EQ(s.grew, (std::vector<int64_t>{0}));
}

TEST_F(PrimitiveBackedObjectStoreTest, BarePutUsesTheStoresEntry) {
    EXPECT_EQ(s.put("k", v("x")), nullptr);
    EXPECT_EQ(s.getEntry("k")->getUniqueId(), "id-k");
    EXPECT_EQ(*s.put("k", v("y")), "x");
    EXPECT_EQ(s.keySetClone(), (TestStore::KeySet{"k"}));
    EXPECT_EQ(s.randomKeySetClone(5), (TestStore::KeySet{"k"}));
}

TEST_F(PrimitiveBackedObjectStoreTest, UpdateEntryWritesOrDrops) {
    s.put("k", v("x"), entry("k", "id1", 9), true);
    auto copy = s.getEntry("k")->clone();
    copy->setAttributes(std::make_shared<const AbstractObjectStoreEntry::Attributes>(
        AbstractObjectStoreEntry::Attributes{{"n", int64_t{3}}}));
    s.updateEntry(copy);
    EXPECT_EQ(std::get<int64_t>(s.getEntry("k")->getAttributes()->at("n")), 3);

    auto none = copy->clone();
    none->setKeys(nullptr);
    s.updateEntry(none);
    EXPECT_EQ(values->size(), 0);
    EXPECT_EQ(entries->size(), 0);
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{9}));

    // A negative cost is reported as 0.
    s.put("j", v("x"), entry("j", "id2", -4), true);
    s.remove("j");
    EXPECT_EQ(s.shrunk, (std::vector<int64_t>{9, 0}));
}

TEST_F(PrimitiveBackedObjectStoreTest, CopyAndRemoveKey) {
    struct Case {
        std::optional<Keys> keys;
        std::string key;
        std::optional<Keys> expected;  // empty: no key list
        const char* error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "a", std::nullopt, "Must have at least one key"},
        {Keys{}, "a", std::nullopt, "Must have at least one key"},
        {Keys{"a"}, "x", std::nullopt, nullptr},
        {Keys{"a", "b", "c"}, "b", Keys{"a", "c"}, nullptr},
        {Keys{"a", "b"}, "c", std::nullopt, "Key not found"},
        {Keys{"a", "a", "b"}, "a", std::nullopt, "Key not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const TestStore::KeyList keys = c.keys ? std::make_shared<const Keys>(*c.keys) : nullptr;
        if (c.error) {
            try {
                TestStore::copyAndRemoveKey(keys, c.key);
                ADD_FAILURE() << "no failure";
            } catch (const platform::IllegalArgumentException& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const auto result = TestStore::copyAndRemoveKey(keys, c.key);
        if (c.expected) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, *c.expected);
        } else {
            EXPECT_EQ(result, nullptr);
        }
    }
}

// Each store below is closed even when one before it fails; the first
// failure is raised.
class FailingClose : public IdStore {
public:
    void close() override { throw platform::IOException("index close failed"); }
};

class CountingClose : public EntryStore {
public:
    int closes = 0;
    void close() override { ++closes; }
};

TEST(PrimitiveBackedObjectStoreCloseTest, ClosesEveryStore) {
    int64_t now = 0;
    auto entries = std::make_shared<CountingClose>();
    TestStore s(std::make_shared<FailingClose>(), std::make_shared<ValueStore>(), entries, &now);
    EXPECT_THROW(s.close(), platform::IOException);
    EXPECT_EQ(entries->closes, 1);
}

// A bounded store keeps its cost from the reports alone; through puts over
// old entries, links, removals and repairs it must stay the sum of the costs
// of the entries held.
class CountingBoundedStore : public TestStore, public store::BoundedObjectStore<Text> {
public:
    using TestStore::TestStore;
    int64_t getStorageCost() override { return cost; }
    int64_t getMaxStorageCost() override { return -1; }
    bool isReadyForRemoval(const std::string&) override { return true; }
    int64_t cost = 0;

protected:
    void storeGrew(int64_t n) override { cost += n; }
    void storeShrunk(int64_t n) override { cost -= n; }
};

TEST(BoundedObjectStoreCountTest, CostFollowsTheEntriesHeld) {
    int64_t now = 0;
    auto ids = std::make_shared<IdStore>();
    auto values = std::make_shared<ValueStore>();
    auto entries = std::make_shared<EntryStore>();
    CountingBoundedStore s(ids, values, entries, &now);
    const auto held = [&] {
        int64_t sum = 0;
        for (const std::string& id : entries->keySetClone())
            sum += entries->get(id)->getAccessStatistics()->getStorageCost();
        return sum;
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        int64_t cost;
    };
    const std::vector<Step> steps = {
        {"put a", [&] { s.put("a", v("1"), entry("a", "id1", 3), true); }, 3},
        {"put b", [&] { s.put("b", v("2"), entry("b", "id2", 4), true); }, 7},
        {"link a c", [&] { s.link("a", "c"); }, 7},
        {"put a over a shared entry", [&] { s.put("a", v("3"), entry("a", "id3", 5), true); }, 12},
        {"remove c, the old entry's last key", [&] { s.remove("c"); }, 9},
        {"link b a, a's entry goes", [&] { s.link("b", "a"); }, 4},
        {"get repeatedly", [&] { s.get("a"); s.get("b"); }, 4},
        {"value of b vanishes, a read repairs", [&] {
             values->remove("id2");
             s.peek("b");
         }, 0},
        {"put d with a bare entry", [&] { s.put("d", v("4")); }, 1},
        {"remove d without the value", [&] { s.remove("d", false); }, 0},
    };
    for (const auto& step : steps) {
        step.run();
        EXPECT_EQ(s.getStorageCost(), step.cost) << step.what;
        EXPECT_EQ(s.getStorageCost(), held()) << step.what;
    }
    EXPECT_EQ(s.size(), 0);
}

// Accesses are read-modify-write of the stored entry under the monitor: no
// count is lost when threads read at once.
TEST_F(PrimitiveBackedObjectStoreTest, ConcurrentReadsCountEveryAccess) {
    s.put("k", v("x"), entry("k", "id1", 1), true);
    constexpr int THREADS = 4;
    constexpr int READS = 250;
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t)
        readers.emplace_back([this] {
            for (int i = 0; i < READS; ++i) ASSERT_TRUE(s.get("k"));
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(s.getEntry("k")->getAccessStatistics()->getAccessCount(), 1 + THREADS * READS);
}

}  // namespace
