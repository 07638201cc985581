// The memory file store and the pairing of a primary and a secondary file
// store: lookups primary first, moves into the secondary, links that follow
// their entry's store, and the count of distinct keys.

#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "store/AbstractObjectStore.h"
#include "store/CompositeFileStore.h"
#include "store/MemoryFileStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using store::AbstractObjectStoreEntry;
using store::CompositeFileStore;
using store::FileEntry;
using store::MemoryFileStore;

namespace {

// Known only by its name, so a test can tell which store answered by comparing toString. It has no
// bytes, a size of -1 and a null stream, so nothing may read from it.
class NamedEntry : public FileEntry {
public:
    explicit NamedEntry(std::string name) : name_(std::move(name)) {}
    util::RangeSet getAvailableBytes() override { return {}; }
    int64_t getFileSize() override { return -1; }
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return name_; }

private:
    std::string name_;
};

std::shared_ptr<FileEntry> file(const std::string& name) { return std::make_shared<NamedEntry>(name); }

// The time is fixed at 1, so records differ only in key and id, and the id shows which store a
// record came from.
std::shared_ptr<const AbstractObjectStoreEntry> entry(const std::string& key, const std::string& id) {
    return AbstractObjectStoreEntry::createDefault(key, id, 1);
}

// A secondary whose size can be made to fail, and that notes for each get
// whether the watched monitor was held by the asking thread.
class FlakySecondary : public MemoryFileStore {
public:
    bool failSize = false;
    int32_t size() override {
        if (failSize) throw platform::IOException("size failed");
        return MemoryFileStore::size();
    }
    // The flag is taken before the base call, so it shows what the caller held and not what the
    // memory store may lock for itself.
    Value get(const std::string& key) override {
        if (watched) heldAtGet.push_back(watched->isHeldByCurrentThread());
        return MemoryFileStore::get(key);
    }
    // Borrowed, not owned. Null turns the recording off, so only a test that sets it collects
    // flags.
    const platform::Monitor* watched = nullptr;
    std::vector<bool> heldAtGet;
};

// The live download store supplies close; this one closes both.
class TestComposite : public CompositeFileStore {
public:
    using CompositeFileStore::CompositeFileStore;
    void close() override {
        primary_->close();
        secondary_->close();
    }
};

class CompositeFileStoreTest : public ::testing::Test {
protected:
    // Both stores come before c because members are initialised in order and c copies these
    // pointers. The tests keep them to change or inspect a store behind the composite's back.
    std::shared_ptr<MemoryFileStore> primary = std::make_shared<MemoryFileStore>();
    std::shared_ptr<FlakySecondary> secondary = std::make_shared<FlakySecondary>();
    TestComposite c{primary, secondary};
};

TEST_F(CompositeFileStoreTest, KeyInBothStores) {
    // The same key gets a different name and id in each store, so each check below shows which
    // side answered.
    secondary->put("k", file("disk"), entry("k", "d1"), false);
    primary->put("k", file("live"), entry("k", "l1"), false);
    EXPECT_TRUE(c.containsKey("k"));
    EXPECT_EQ(c.peek("k")->toString(), "live");
    EXPECT_EQ(c.get("k")->toString(), "live");
    EXPECT_EQ(c.getFileEntry("k")->toString(), "live");
    EXPECT_EQ(c.getEntry("k")->getUniqueId(), "l1");
    // One key held twice counts once: the size is of distinct keys, not the sum of the two stores.
    EXPECT_EQ(c.size(), 1);
    EXPECT_EQ(c.keySetClone(), (CompositeFileStore::KeySet{"k"}));

    // The caller gets the primary's value, but the key must leave both stores. A copy left in the
    // secondary would turn up again on the next lookup.
    EXPECT_EQ(c.remove("k")->toString(), "live");
    EXPECT_FALSE(primary->containsKey("k"));
    EXPECT_FALSE(secondary->containsKey("k"));
    EXPECT_EQ(c.size(), 0);
}

TEST_F(CompositeFileStoreTest, LookupsFallBackToTheSecondary) {
    secondary->put("d", file("disk"), entry("d", "d1"), false);
    EXPECT_EQ(c.get("d")->toString(), "disk");
    EXPECT_EQ(c.peek("d")->toString(), "disk");
    EXPECT_EQ(c.getEntry("d")->getUniqueId(), "d1");
    // With false the call returns null although the key was there, so null does not mean that
    // nothing was removed.
    EXPECT_EQ(c.remove("d", false), nullptr);
    EXPECT_FALSE(c.containsKey("d"));
    EXPECT_EQ(c.get("absent"), nullptr);
    EXPECT_EQ(c.getEntry("absent"), nullptr);
}

TEST_F(CompositeFileStoreTest, TheSecondaryIsAskedWithoutTheCompositesMonitor) {
    // Readers of stored files do not wait for one another's disk look-up;
    // the live downloads are still looked up under the monitor.
    secondary->put("d", file("disk"), entry("d", "d1"), false);
    primary->put("l", file("live"), entry("l", "l1"), false);
    secondary->watched = &c.getMonitor();
    EXPECT_EQ(c.get("d")->toString(), "disk");
    EXPECT_EQ(c.getFileEntry("d")->toString(), "disk");
    EXPECT_EQ(c.get("l")->toString(), "live");
    EXPECT_EQ(c.get("absent"), nullptr);
    // Four lookups leave three flags: d twice and absent once. The key l is found in the primary,
    // so the secondary is not asked for it.
    EXPECT_EQ(secondary->heldAtGet, (std::vector<bool>{false, false, false}));
}

TEST_F(CompositeFileStoreTest, PutSecondaryMovesALiveKey) {
    c.put("urn", file("live"), entry("urn", "f1"), true);
    EXPECT_EQ(c.getFileEntry("urn")->toString(), "live");
    // The live entry has to go as the finished one arrives. Lookups ask the primary first and
    // would otherwise keep finding "live".
    c.putSecondary("urn", file("finished"), entry("urn", "f1"));
    EXPECT_EQ(c.getFileEntry("urn")->toString(), "finished");
    EXPECT_FALSE(primary->containsKey("urn"));
    EXPECT_TRUE(secondary->containsKey("urn"));
    EXPECT_EQ(c.size(), 1);
}

TEST_F(CompositeFileStoreTest, LinksFollowTheirEntrysStore) {
    secondary->put("d", file("disk"), entry("d", "d1"), false);
    // The new name n is already taken in the other store. Linking it to d must drop this entry, or
    // it would hide the link.
    primary->put("n", file("stale live"), entry("n", "l1"), false);
    EXPECT_EQ(c.link("d", "n")->toString(), "disk");
    EXPECT_EQ(c.get("n")->toString(), "disk");
    EXPECT_FALSE(primary->containsKey("n"));

    // The same the other way round: l is in the primary, so the old entry for m must leave the
    // secondary.
    primary->put("l", file("live"), entry("l", "l2"), false);
    secondary->put("m", file("old disk"), entry("m", "d2"), false);
    EXPECT_EQ(c.link("l", "m")->toString(), "live");
    EXPECT_FALSE(secondary->containsKey("m"));
    EXPECT_EQ(c.get("m")->toString(), "live");

    // Linking to an absent key returns null and must not leave a dangling name x.
    EXPECT_EQ(c.link("absent", "x"), nullptr);
    EXPECT_FALSE(c.containsKey("x"));
}

TEST_F(CompositeFileStoreTest, SizeCountsDistinctKeys) {
    EXPECT_EQ(c.size(), 0);
    c.put("a", file("a"), entry("a", "1"), true);
    EXPECT_EQ(c.size(), 1);
    secondary->put("b", file("b"), entry("b", "2"), false);
    // Changed below the composite: seen after the next composite operation.
    c.containsKey("b");
    EXPECT_EQ(c.size(), 2);
    // Now the primary holds a and b and the secondary holds b, which still makes two distinct
    // keys.
    c.put("b", file("b live"), entry("b", "3"), true);
    EXPECT_EQ(c.size(), 2);

    // A failed recount reports the last count, and tries again next time.
    secondary->failSize = true;
    // The put itself succeeds while the secondary cannot be counted, so size repeats the old 2.
    // Once the fault is cleared, a, b and c give 3.
    c.put("c", file("c"), entry("c", "4"), true);
    EXPECT_EQ(c.size(), 2);
    secondary->failSize = false;
    EXPECT_EQ(c.size(), 3);
}

TEST_F(CompositeFileStoreTest, BarePutsAreRefused) {
    EXPECT_THROW(primary->put("k", file("x")), platform::UnsupportedOperationException);
    EXPECT_THROW(c.put("k", file("x")), platform::UnsupportedOperationException);
    // The refusal has to come before anything is stored, so neither store may show the key.
    EXPECT_EQ(primary->size(), 0);
    EXPECT_FALSE(c.containsKey("k"));
}

TEST_F(CompositeFileStoreTest, RandomKeysComeFromBothStores) {
    c.put("a", file("a"), entry("a", "1"), true);
    secondary->put("b", file("b"), entry("b", "2"), false);
    // The argument is an upper limit: asking for 10 yields the two keys there are, 0 yields an
    // empty set, and a negative number is refused.
    EXPECT_EQ(c.randomKeySetClone(10), (CompositeFileStore::KeySet{"a", "b"}));
    EXPECT_EQ(c.randomKeySetClone(1).size(), 1u);
    EXPECT_TRUE(c.randomKeySetClone(0).empty());
    EXPECT_THROW(c.randomKeySetClone(-1), platform::IllegalArgumentException);
}

TEST_F(CompositeFileStoreTest, MemoryStoreCountsAccesses) {
    c.put("a", file("a"), entry("a", "1"), true);
    c.getFileEntry("a");
    c.getFileEntry("a");
    // A default record starts with a count of 1, and the two lookups make it 3. Reading the record
    // through getEntry adds nothing, and neither does peek.
    EXPECT_EQ(primary->getEntry("a")->getAccessStatistics()->getAccessCount(), 3);
    c.peek("a");
    EXPECT_EQ(primary->getEntry("a")->getAccessStatistics()->getAccessCount(), 3);
}

}  // namespace
