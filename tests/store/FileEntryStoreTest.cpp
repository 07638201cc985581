// File entries, the factory, and the file-entry stores: entries rebuilt from
// records, refused values, and deletions deferred while readers hold a file.

#include "io/Raf.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "store/AbstractObjectStore.h"
#include "store/FileEntryImpl.h"
#include "store/FileStore.h"
#include "store/PrimitiveBackedObjectStore.h"
#include "store/PrimitiveFileEntryStore.h"
#include "store/PrimitiveMemoryStore.h"
#include "store/SimpleFileEntryFactory.h"
#include "store/TrackingFileEntry.h"
#include "store/TrackingPrimitiveFileEntryStore.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using store::AbstractObjectStoreEntry;
using store::FileEntry;
using store::FileStore;

namespace {

using EntryStore = store::PrimitiveMemoryStore<const store::ObjectStoreEntry>;

// The buffer is kept small so that longer texts need several reads: 19 characters take at least
// three. A negative result ends the loop. The stream is left open for the caller to close or drop.
std::string readAll(platform::InputStream& in) {
    std::string text;
    uint8_t buffer[7];
    for (int32_t n; (n = in.read(buffer, 0, sizeof buffer)) >= 0;) text.append(reinterpret_cast<char*>(buffer), n);
    return text;
}

// The key is urn:x whatever the id. A size or range that is not given is left out altogether, not
// stored as -1 or as an empty set, so tests can check what a store makes of a missing attribute.
std::shared_ptr<const AbstractObjectStoreEntry> record(const std::string& id, std::optional<int64_t> size,
                                                       std::optional<util::RangeSet> avail) {
    auto e = AbstractObjectStoreEntry::createDefault("urn:x", id, 1);
    AbstractObjectStoreEntry::Attributes attributes;
    if (size) attributes.emplace(FileStore::FILE_SIZE_ATTRIBUTE, *size);
    if (avail) attributes.emplace(FileStore::AVAILABLE_BYTES_ATTRIBUTE, *avail);
    // With neither value the record keeps its null attribute map, which differs from an empty map
    // and must be handled as well.
    if (size || avail) e->setAttributes(std::make_shared<const AbstractObjectStoreEntry::Attributes>(attributes));
    return e;
}

TEST(FileEntryTest, PlainEntryReadsItsFile) {
    testsupport::TempDir dir;
    const fs::path f = dir.write("a.dat", "hello, file entries");
    // Both ends of a range are included, so 0 to 18 covers the 19 bytes of the text.
    store::FileEntryImpl e(f, util::RangeSet(util::Range(0, 18)), 19);
    EXPECT_EQ(e.getFileSize(), 19);
    EXPECT_EQ(e.getAvailableBytes().toString(), "0-18");
    EXPECT_EQ(e.toString(), "FileEntryImpl[f=" + f.string() + ",filesize=19,avail=0-18]");
    auto in = e.openStream();
    EXPECT_EQ(readAll(*in), "hello, file entries");
    in->close();

    // An entry may be made for a file that does not exist; the failure comes only when a stream is
    // opened.
    store::FileEntryImpl missing(dir / "missing.dat", {}, -1);
    EXPECT_THROW(missing.openStream(), platform::IOException);
}

TEST(FileEntryTest, FactoryMakesEntriesAndWritableFiles) {
    testsupport::TempDir dir;
    store::SimpleFileEntryFactory factory;
    const fs::path f = dir / "20260101/07/deep/name.dat";
    auto raf = factory.createRaf(f, {}, -1);
    EXPECT_TRUE(fs::is_directory(f.parent_path()));
    // Opened on first use.
    EXPECT_FALSE(fs::exists(f));
    const std::string text = "abc";
    raf->seekAndWrite(0, reinterpret_cast<const uint8_t*>(text.data()), 0, 3);
    EXPECT_EQ(raf->getMode(), "rw");
    raf->close();
    EXPECT_EQ(fs::file_size(f), 3u);

    auto e = factory.createFileEntry(f, util::RangeSet(util::Range(0, 2)), 3);
    // The temporary stream pointer lives until the end of the full expression, so the reference
    // passed to readAll stays valid while it reads.
    EXPECT_EQ(readAll(*e->openStream()), "abc");

    // A plain file where the directory should be.
    dir.write("blocked", "x");
    // Caught by hand because the text matters too: it must name the directory that could not be
    // made, not the file asked for.
    try {
        factory.createRaf(dir / "blocked/name.dat", {}, -1);
        FAIL() << "created";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to create directory: " + (dir / "blocked").string());
    }
}

// Each test builds its store in its own body, so the store is destroyed before the directory and
// records it works on.
class PrimitiveFileEntryStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::shared_ptr<EntryStore> records = std::make_shared<EntryStore>();
    std::shared_ptr<store::SimpleFileEntryFactory> factory = std::make_shared<store::SimpleFileEntryFactory>();
};

TEST_F(PrimitiveFileEntryStoreTest, EntriesComeFromRecords) {
    store::PrimitiveFileEntryStore s(dir.path(), records, factory);
    // Without a record there is no entry, and the answer is null, not an error.
    EXPECT_EQ(s.get("d/a.dat"), nullptr);

    // A record without the two attributes; the file need not exist.
    records->put("d/a.dat", record("d/a.dat", std::nullopt, std::nullopt));
    auto bare = s.get("d/a.dat");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->getAvailableBytes().isEmpty());
    EXPECT_EQ(bare->getFileSize(), -1);
    // A record is enough for get but not for containsKey, which also needs the file to be there.
    EXPECT_FALSE(s.containsKey("d/a.dat"));

    dir.write("d/b.dat", "0123456789");
    // Only 7 of the 10 bytes are marked as available, yet the stream below returns all ten: the
    // ranges describe the file and do not limit reading.
    util::RangeSet avail;
    avail.add(0, 4);
    avail.add(8, 9);
    records->put("d/b.dat", record("d/b.dat", 10, avail));
    auto full = s.get("d/b.dat");
    EXPECT_EQ(full->getAvailableBytes(), avail);
    EXPECT_EQ(full->getFileSize(), 10);
    EXPECT_EQ(readAll(*full->openStream()), "0123456789");
    EXPECT_TRUE(s.containsKey("d/b.dat"));

    // Putting writes nothing; an absent value is refused.
    s.put("d/c.dat", full);
    EXPECT_FALSE(fs::exists(dir / "d/c.dat"));
    try {
        s.put("d/c.dat", nullptr);
        FAIL() << "stored";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Value should be a FileEntry : key=d/c.dat, value=null, f=" + (dir / "d/c.dat").string());
    }

    // This store deletes at once, even though full is still held. Waiting for holders is what the
    // tracking store adds.
    s.remove("d/b.dat");
    EXPECT_FALSE(fs::exists(dir / "d/b.dat"));
    // A key that leads out of the store's directory is refused with an exception and is not
    // treated as a missing key.
    EXPECT_THROW(s.get("../outside"), platform::IllegalArgumentException);
}

TEST_F(PrimitiveFileEntryStoreTest, AttributeOfTheWrongKindIsAnError) {
    store::PrimitiveFileEntryStore s(dir.path(), records, factory);
    auto e = AbstractObjectStoreEntry::createDefault("urn:x", "a.dat", 1);
    // The size is a string here. It must surface as an error, since falling back to -1 would make
    // a damaged record look like one of unknown size.
    e->setAttributes(std::make_shared<const AbstractObjectStoreEntry::Attributes>(
        AbstractObjectStoreEntry::Attributes{{FileStore::FILE_SIZE_ATTRIBUTE, std::string("ten")}}));
    records->put("a.dat", e);
    EXPECT_THROW(s.get("a.dat"), platform::IOException);
}

TEST_F(PrimitiveFileEntryStoreTest, DeletionOfAnUnheldFile) {
    store::TrackingPrimitiveFileEntryStore s(dir.path(), records, factory);
    const fs::path f = dir.write("d/a.dat", "abc");
    s.remove("d/a.dat");
    // Deletion may finish after remove has returned, so the test polls, and it waits for both the
    // file and its .del marker to go.
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(f) && !fs::exists(dir / "d/a.dat.del"); }));
    // Removing a key without a file does nothing.
    s.remove("d/none.dat");
    EXPECT_FALSE(fs::exists(dir / "d/none.dat.del"));
    s.close();
}

TEST_F(PrimitiveFileEntryStoreTest, DeletionWaitsForTheLastReader) {
    store::TrackingPrimitiveFileEntryStore s(dir.path(), records, factory);
    const fs::path f = dir.write("d/a.dat", "held bytes");
    const fs::path marker = dir / "d/a.dat.del";
    records->put("d/a.dat", record("d/a.dat", 10, util::RangeSet(util::Range(0, 9))));

    auto e = s.get("d/a.dat");
    ASSERT_TRUE(e);
    // Searching with rfind from position 0 tests for a prefix. The tracking entry has to be the
    // outer layer around the plain one, because it is what counts as the holder.
    EXPECT_EQ(e->toString().rfind("TrackingFileEntry[super=FilterFileEntry[target=FileEntryImpl[f=", 0), 0u);
    EXPECT_NE(e->toString().find(",trackerTarget=d/a.dat]"), std::string::npos);
    auto in = e->openStream();
    EXPECT_FALSE(s.isReadyForRemoval("d/a.dat"));

    s.remove("d/a.dat");
    // The marker beside the file shows that the key is removed but its content is still waiting
    // for a reader.
    EXPECT_TRUE(fs::exists(marker));
    // A witness: a later deletion of an unheld file has run, this one has not.
    const fs::path other = dir.write("d/b.dat", "x");
    s.remove("d/b.dat");
    ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(other); }));
    EXPECT_TRUE(fs::exists(f));

    // The entry goes, the stream still reads.
    e.reset();
    // A new witness is needed: the first one ran while the entry was still held and says nothing
    // about the stream alone.
    const fs::path third = dir.write("d/c.dat", "x");
    s.remove("d/c.dat");
    ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(third); }));
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(readAll(*in), "held bytes");

    in->close();
    // This was the last holder, so both the content and its marker may now go.
    in.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(f) && !fs::exists(marker); }));
    EXPECT_TRUE(testsupport::eventually([&] { return s.isReadyForRemoval("d/a.dat"); }));
    s.close();
}

// Either holder alone keeps the file: the entry handed out (counted under
// its key from the moment it is made) or a stream opened from it and kept
// after the entry has gone.
TEST_F(PrimitiveFileEntryStoreTest, EachHolderAloneKeepsTheFile) {
    struct Case {
        const char* name;
        bool keepStream;
    };
    const Case cases[] = {{"entry only", false}, {"stream only", true}};
    store::TrackingPrimitiveFileEntryStore s(dir.path(), records, factory);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own key, held/a0.dat and then held/a1.dat, so holder counts or markers
        // from the first case cannot affect the second.
        const std::string key = "held/a" + std::to_string(n++) + ".dat";
        const fs::path f = dir.write(key, "held bytes");
        records->put(key, record(key, 10, util::RangeSet(util::Range(0, 9))));
        auto e = s.get(key);
        ASSERT_TRUE(e);
        EXPECT_NE(e->toString().find(",trackerTarget=" + key + "]"), std::string::npos);
        std::shared_ptr<platform::InputStream> in;
        if (c.keepStream) {
            in = e->openStream();
            // The stream must be open before the entry is dropped. Dropping the entry first would
            // leave a moment without any holder.
            e.reset();
        }
        s.remove(key);
        // A witness: a later deletion of an unheld file has run, this one
        // has not.
        const fs::path other = dir.write("held/witness.dat", "x");
        s.remove("held/witness.dat");
        ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(other); }));
        EXPECT_TRUE(fs::exists(f));
        if (in) {
            in->close();
            in.reset();
        }
        // Releases the holder in the entry case; in the stream case the pointer is already empty
        // and this does nothing.
        e.reset();
        EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(f); }));
    }
    s.close();
}

TEST_F(PrimitiveFileEntryStoreTest, CloseRunsWaitingDeletions) {
    store::TrackingPrimitiveFileEntryStore s(dir.path(), records, factory);
    const fs::path f = dir.write("a.dat", "abc");
    records->put("a.dat", record("a.dat", 3, std::nullopt));
    // Held until the test ends, so the deletion below cannot run for want of holders; only close
    // can set it off.
    auto e = s.get("a.dat");
    s.remove("a.dat");
    EXPECT_TRUE(fs::exists(f));
    dir.write("kept.dat", "kept");
    records->put("kept.dat", record("kept.dat", 4, std::nullopt));
    // Handed out before close to show that an old entry gives no way round it: opening a stream
    // from it is refused afterwards.
    auto kept = s.get("kept.dat");
    s.close();
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(f); }));
    try {
        s.get("a.dat");
        FAIL() << "tracked after close";
    } catch (const platform::IllegalStateException& ex) {
        EXPECT_STREQ(ex.what(), "closed");
    }
    EXPECT_THROW(kept->openStream(), platform::IllegalStateException);
    dir.write("b.dat", "x");
    EXPECT_THROW(s.remove("b.dat"), platform::IllegalStateException);
}

// The disk-store arrangement: an object store whose value store is the
// tracking file-entry store, both over one record store. Removing a key drops
// the entry at once; the content file waits for its reader.
class DiskLikeStore : public store::PrimitiveBackedObjectStore<FileEntry>, public FileStore {
public:
    // The files store must have been built over the same records as passed here, because the
    // object store writes the record from which the files store later rebuilds the entry.
    DiskLikeStore(std::shared_ptr<UniqueIdStore> ids, std::shared_ptr<store::TrackingPrimitiveFileEntryStore> files,
                  std::shared_ptr<EntryStore> records)
        : PrimitiveBackedObjectStore(std::move(ids), std::move(files), std::move(records)) {}
    std::shared_ptr<FileEntry> getFileEntry(const std::string& key) override { return get(key); }
    int64_t cost = 0;

protected:
    // Puts in this test bring their own record, so a call here means that the given one was
    // ignored.
    EntryPtr createEntry(const std::string&, const Value&) override {
        throw platform::IllegalStateException("entries come ready-made");
    }
    // Growth and shrinkage go to one running total, which must be back at 0 once everything stored
    // has been removed.
    void storeGrew(int64_t n) override { cost += n; }
    void storeShrunk(int64_t n) override { cost -= n; }
};

TEST_F(PrimitiveFileEntryStoreTest, ObjectStoreRemovalWaitsForTheReader) {
    auto files = std::make_shared<store::TrackingPrimitiveFileEntryStore>(dir.path(), records, factory);
    DiskLikeStore disk(std::make_shared<store::PrimitiveMemoryStore<const std::string>>(), files, records);
    const fs::path f = dir.write("20260101/07/page-1-0.dat", "cached body");
    // The id serves both as the file's path below the directory and as its key in records, while
    // urn:x is the key callers use. The record is cloned because the helper returns it as const.
    auto e = record("20260101/07/page-1-0.dat", 11, util::RangeSet(util::Range(0, 10)))->clone();
    // The cloned entry still shares its statistics with the original, so they are cloned too
    // before the cost is changed.
    auto stats = e->getAccessStatistics()->clone();
    stats->setStorageCost(11);
    e->setAccessStatistics(stats);
    // The file-entry store writes nothing for the value itself.
    disk.put("urn:x", std::make_shared<store::FileEntryImpl>(f, util::RangeSet(), -1), e, false);
    EXPECT_EQ(disk.cost, 11);

    auto found = disk.getFileEntry("urn:x");
    ASSERT_TRUE(found);
    // The value that was put had size -1, so 11 can only come from the record's attribute.
    EXPECT_EQ(found->getFileSize(), 11);
    auto in = found->openStream();
    // From here the stream is the file's only holder.
    found.reset();

    // Key, cost and record go at once, although the content cannot be deleted yet.
    EXPECT_EQ(disk.remove("urn:x", false), nullptr);
    EXPECT_FALSE(disk.containsKey("urn:x"));
    EXPECT_EQ(disk.cost, 0);
    EXPECT_EQ(records->size(), 0);
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(readAll(*in), "cached body");
    // Dropping the last pointer is enough to release the file, even without an explicit close.
    in.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(f); }));
    disk.close();
}

}  // namespace
