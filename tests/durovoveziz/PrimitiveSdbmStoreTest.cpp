// The page-database stores: texts in the index store, entry records in the
// record store, both surviving a reopen.

#include "durovoveziz/PrimitiveSdbmStore.h"
#include "durovoveziz/PrimitiveSdbmStringStore.h"
#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using durovoveziz::PrimitiveSdbmStore;
using durovoveziz::PrimitiveSdbmStringStore;
using store::AbstractObjectStoreEntry;
using testsupport::messageOf;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const std::string> text(const std::string& s) { return std::make_shared<const std::string>(s); }

// Fills an entry with values at the edges of what a record must carry: keys with raw bytes,
// negative and extreme 64-bit numbers, and attributes of three different value types. The
// round-trip test compares it after a reopen, and the decode test cuts and lengthens its encoded
// bytes.
std::shared_ptr<AbstractObjectStoreEntry> fullEntry() {
    auto e = AbstractObjectStoreEntry::createDefault("http://a/x", "20260101/00/x-0-0.dat", 1000);
    // The third key holds the bytes ff, 00 and z. Its length is given as 3 because a string built
    // from the bare literal would end at the zero byte.
    e->setKeys(std::make_shared<const store::ObjectStoreEntry::Keys>(
        store::ObjectStoreEntry::Keys{"urn:sha1:AAA", "http://a/x", std::string("\xff\x00z", 3)}));
    auto stats = std::make_shared<store::AccessStatisticsImpl>();
    stats->setInflationValue(-7);
    stats->setAccessCount(3);
    stats->setLastAccessTime(-1);
    stats->setCreationTime(INT64_MIN);
    stats->setStorageCost(INT64_MAX);
    stats->setRetrievalCost(42);
    e->setAccessStatistics(stats);
    util::RangeSet avail;
    // The gaps at 100-199 and 300-999 keep the ranges from merging, so the set still has three
    // parts when written. The last one starts at 1000 and has no end.
    avail.add(0, 99);
    avail.add(200, 299);
    avail.add(util::Range(1000, true));
    e->setAttributes(std::make_shared<const store::ObjectStoreEntry::Attributes>(store::ObjectStoreEntry::Attributes{
        {"com.ravazivadazizod.store.fileSize", int64_t{-1}},
        {"com.ravazivadazizod.store.availableBytes", avail},
        {"note", std::string("x")}}));
    return e;
}

TEST(PrimitiveSdbmStoreTest, DirectoryIsCheckedAndCreated) {
    testsupport::TempDir dir("sdbm-store-test");
    // A plain file stands where a directory is expected. Both stores must refuse it with the full
    // path in the message.
    const fs::path plain = dir.write("plain", "x");
    EXPECT_EQ(messageOf([&] { PrimitiveSdbmStringStore(plain, "db"); }), "baseDir not a directory: " + plain.string());
    EXPECT_EQ(messageOf([&] { PrimitiveSdbmStore(plain, "db"); }), "baseDir not a directory: " + plain.string());

    // Neither a nor b exists yet, so opening the store has to make both levels before its two
    // files.
    PrimitiveSdbmStringStore created(dir / "a" / "b", "cache-index");
    EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "cache-index.dir"));
    EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "cache-index.pag"));
    EXPECT_EQ(created.size(), 0);
}

TEST(PrimitiveSdbmStoreTest, StringStoreKeepsPairsOverReopen) {
    testsupport::TempDir dir("sdbm-store-test");
    {
        PrimitiveSdbmStringStore s(dir.path(), "m-index");
        s.put("k1", text("v1"));
        s.put("k2", text("v2"));
        // A second put under k1 replaces the first value, which is why the reopened store counts
        // two pairs and not three.
        s.put("k1", text("v1b"));
        EXPECT_EQ(s.get("absent"), nullptr);
        s.remove("absent");
        EXPECT_EQ(messageOf([&] { s.put("k3", nullptr); }), "value");
        EXPECT_EQ(messageOf([&] { s.put("", text("x")); }), "key too small: 0");
        // With its 3-byte key this pair comes to 8009 bytes. checkPut below has to refuse the same
        // pair as put does.
        EXPECT_NE(messageOf([&] { s.put("big", text(std::string(8006, 'x'))); }).find("Pair is too big"),
                  std::string::npos);
        EXPECT_NE(messageOf([&] { s.checkPut("big", text(std::string(8006, 'x'))); }).find("Pair is too big"),
                  std::string::npos);
        s.close();
    }
    PrimitiveSdbmStringStore s(dir.path(), "m-index");
    // The refused puts of k3, the empty key and big left nothing behind.
    EXPECT_EQ(s.size(), 2);
    EXPECT_EQ(*s.get("k1"), "v1b");
    EXPECT_TRUE(s.containsKey("k2"));
    EXPECT_EQ(s.keySetClone(), (std::set<std::string>{"k1", "k2"}));
    // A sample of zero keys is empty, and a request for more keys than the store holds gives the
    // whole set.
    EXPECT_TRUE(s.randomKeySetClone(0).empty());
    EXPECT_EQ(s.randomKeySetClone(5), (std::set<std::string>{"k1", "k2"}));
    s.remove("k1");
    EXPECT_FALSE(s.containsKey("k1"));
    EXPECT_EQ(s.size(), 1);
}

TEST(PrimitiveSdbmStoreTest, RecordsRoundTripEveryFieldOverReopen) {
    testsupport::TempDir dir("sdbm-store-test");
    const auto full = fullEntry();
    // The two sparse entries cover different cases: bare has no lists at all, while emptyLists has
    // both lists present with nothing in them and no statistics.
    auto bare = std::make_shared<AbstractObjectStoreEntry>();  // no keys, statistics or attributes
    bare->setUniqueId("bare");
    auto emptyLists = std::make_shared<AbstractObjectStoreEntry>(
        "empties", std::make_shared<const store::ObjectStoreEntry::Keys>(), nullptr,
        std::make_shared<const store::ObjectStoreEntry::Attributes>());
    {
        PrimitiveSdbmStore s(dir.path(), "m-meta");
        s.put("full", full);
        s.put("bare", bare);
        s.put("empties", emptyLists);
        s.close();
    }
    PrimitiveSdbmStore s(dir.path(), "m-meta");
    EXPECT_EQ(s.size(), 3);
    for (const auto& [key, expected] : {std::pair{"full", full}, std::pair{"bare", bare}, {"empties", emptyLists}}) {
        auto back = s.get(key);
        ASSERT_NE(back, nullptr) << key;
        // What comes back is a new object, so the comparison goes by content and not by pointer.
        EXPECT_TRUE(AbstractObjectStoreEntry::sameContent(*back, *expected))
            << key << ": " << back->toString() << " vs " << expected->toString();
    }
    EXPECT_EQ(s.get("absent"), nullptr);
}

TEST(PrimitiveSdbmStoreTest, BytesThatAreNotARecordFailAndStay) {
    testsupport::TempDir dir("sdbm-store-test");
    {
        // A string store writes raw values into the same files that the record store opens
        // afterwards, which puts bytes there that no encoder produced.
        PrimitiveSdbmStringStore texts(dir.path(), "shared");
        texts.put("text", text("20260101/00/x-0-0.dat"));
        // These two bytes also begin the hand-made record at the end of this test. Here nothing
        // follows them, so a matching start alone must not pass.
        texts.put("tagged", text(std::string("\xe5\x01", 2)));
        texts.close();
    }
    PrimitiveSdbmStore records(dir.path(), "shared");
    for (const char* key : {"text", "tagged"}) {
        const std::string message = messageOf([&] { records.get(key); });
        // A search with rfind from position 0 matches at the very start or not at all, which makes
        // this a prefix check.
        EXPECT_EQ(message.rfind("Not an entry record", 0), 0u) << key << ": " << message;
        // The failed read must not remove the pair from the store.
        EXPECT_TRUE(records.containsKey(key));
    }
    // A record with one byte cut off, or one more byte, is refused too.
    auto bytes = PrimitiveSdbmStore::encode(*fullEntry());
    // The vector below stops one byte before the end, which needs a non-empty encoding.
    ASSERT_GT(bytes.size(), 2u);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    auto longer = bytes;
    // One spare zero byte must be refused as well, so decode has to account for the exact length
    // and not just for enough bytes.
    longer.push_back(0);
    for (const auto& b : {cut, longer})
        EXPECT_THROW(PrimitiveSdbmStore::decode(std::span<const uint8_t>(b.data(), b.size())), platform::IOException);
    // A huge key count in a short record fails without allocating for it.
    std::vector<uint8_t> hostile = {0xe5, 1, 0, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff};
    EXPECT_THROW(PrimitiveSdbmStore::decode(std::span<const uint8_t>(hostile.data(), hostile.size())),
                 platform::IOException);
}

}  // namespace
