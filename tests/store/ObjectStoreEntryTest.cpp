// Entry records and access statistics: the default entry, absent parts,
// shallow clones that leave the original alone, and the text forms.

#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "store/FileEntry.h"
#include "store/FilterFileEntry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

using store::AbstractObjectStoreEntry;
using store::AccessStatisticsImpl;

namespace {

TEST(ObjectStoreEntryTest, DefaultEntry) {
    auto e = AbstractObjectStoreEntry::createDefault("k", "id1", 1234);
    ASSERT_TRUE(e->keys());
    EXPECT_EQ(*e->keys(), (AbstractObjectStoreEntry::Keys{"k"}));
    EXPECT_EQ(e->getKeyCount(), 1);
    EXPECT_EQ(e->getUniqueId(), "id1");
    EXPECT_EQ(e->getAttributes(), nullptr);
    auto s = e->getAccessStatistics();
    ASSERT_TRUE(s);
    // A default entry starts with one access and costs of 1, unlike bare statistics, which start
    // at 0.
    EXPECT_EQ(s->getAccessCount(), 1);
    EXPECT_EQ(s->getStorageCost(), 1);
    EXPECT_EQ(s->getRetrievalCost(), 1);
    EXPECT_EQ(s->getInflationValue(), 0);
    EXPECT_EQ(s->getCreationTime(), 1234);
    EXPECT_EQ(s->getLastAccessTime(), 1234);

    auto now = store::AbstractObjectStore<std::string>::createDefaultEntry("k", "id2");
    // The two times must be equal, so they have to come from one clock reading; two readings could
    // differ.
    EXPECT_EQ(now->getAccessStatistics()->getCreationTime(), now->getAccessStatistics()->getLastAccessTime());
    EXPECT_GT(now->getAccessStatistics()->getCreationTime(), 0);
}

TEST(ObjectStoreEntryTest, AbsentPartsAndText) {
    // An entry with nothing set must still answer: a count of 0 for missing keys, null for the
    // keys themselves, and text in which absent parts read null.
    AbstractObjectStoreEntry none;
    EXPECT_EQ(none.getKeyCount(), 0);
    EXPECT_EQ(none.keys(), nullptr);
    EXPECT_EQ(none.toString(), "AbstractObjectStore.Entry[uniqueId=,keys=null,stats=nullattrib=null]");

    auto e = AbstractObjectStoreEntry::createDefault("a", "id", 5)->clone();
    e->setKeys(std::make_shared<const AbstractObjectStoreEntry::Keys>(AbstractObjectStoreEntry::Keys{"a", "b"}));
    util::RangeSet avail;
    avail.add(0, 9);
    avail.add(20, 29);
    // Size is given first, but the text lists avail first: attributes print in order of name, so
    // the text does not depend on the order of insertion.
    e->setAttributes(std::make_shared<const AbstractObjectStoreEntry::Attributes>(AbstractObjectStoreEntry::Attributes{
        {"size", int64_t{-1}}, {"avail", avail}}));
    EXPECT_EQ(e->toString(),
              "AbstractObjectStore.Entry[uniqueId=id,keys=[a, b],stats=AccessStatisticsImpl[inflationValue=0,"
              "accessCount=1,lastAccessTime=5,creationTime=5,storageCost=1,retrievalCost=1]attrib={avail=0-9,20-29, "
              "size=-1}]");
}

TEST(ObjectStoreEntryTest, StatisticsFreshAndCloned) {
    AccessStatisticsImpl fresh;
    EXPECT_EQ(fresh.toString(),
              "AccessStatisticsImpl[inflationValue=0,accessCount=0,lastAccessTime=-1,creationTime=-1,storageCost=0,"
              "retrievalCost=0]");
    // Negative values, down to the smallest 64-bit number, are taken as they are and must survive
    // cloning.
    fresh.setInflationValue(-7);
    fresh.setRetrievalCost(INT64_MIN);
    auto copy = fresh.clone();
    EXPECT_EQ(*copy, fresh);
    // Statistics hold plain numbers, so a change to the copy must not show in the original.
    copy->setAccessCount(3);
    EXPECT_EQ(fresh.getAccessCount(), 0);
}

// A clone shares the original's parts; replacing a field of the clone
// leaves the original as it was.
TEST(ObjectStoreEntryTest, CloneIsShallowAndReplacesFields) {
    std::shared_ptr<const AbstractObjectStoreEntry> stored = AbstractObjectStoreEntry::createDefault("k", "id", 10);
    auto copy = stored->clone();
    // These compare pointers, not contents: the clone must refer to the very same key set and
    // statistics objects.
    EXPECT_EQ(copy->keys(), stored->keys());
    EXPECT_EQ(copy->getAccessStatistics(), stored->getAccessStatistics());
    EXPECT_TRUE(AbstractObjectStoreEntry::sameContent(*copy, *stored));

    // The statistics are still shared at this point. Setting the count on them directly would
    // change the stored entry too, so they are cloned, changed and then put in place.
    auto stats = copy->getAccessStatistics()->clone();
    stats->setAccessCount(2);
    copy->setAccessStatistics(stats);
    // Only the clone loses its keys; the stored entry keeps its own pointer and still counts one.
    copy->setKeys(nullptr);
    EXPECT_EQ(stored->getAccessStatistics()->getAccessCount(), 1);
    EXPECT_EQ(stored->getKeyCount(), 1);
    EXPECT_FALSE(AbstractObjectStoreEntry::sameContent(*copy, *stored));
}

// Gives constant answers that agree with each other: the range 0 to 4 includes both ends and so
// covers the 5 bytes of the size. The stream is null, so it is not for reading.
class FixedEntry : public store::FileEntry {
public:
    util::RangeSet getAvailableBytes() override { return util::RangeSet(util::Range(0, 4)); }
    int64_t getFileSize() override { return 5; }
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return "Fixed"; }
};

// Supplies only openStream, by handing the call to the target; sizes, ranges and text come from
// the filter class under test.
class PassingEntry : public store::FilterFileEntry {
public:
    using FilterFileEntry::FilterFileEntry;
    std::shared_ptr<platform::InputStream> openStream() override { return target_->openStream(); }
};

TEST(ObjectStoreEntryTest, FilterEntryForwards) {
    auto target = std::make_shared<FixedEntry>();
    PassingEntry filter(target);
    EXPECT_EQ(filter.getFileSize(), 5);
    EXPECT_EQ(filter.getAvailableBytes().toString(), "0-4");
    EXPECT_EQ(filter.getTarget(), target);
    EXPECT_EQ(filter.toString(), "FilterFileEntry[target=Fixed]");
    // A null target is refused on construction, so the forwarding methods can use the target
    // without checking it.
    EXPECT_THROW(PassingEntry(nullptr), platform::NullPointerException);
}

}  // namespace
