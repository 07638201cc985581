// The disk file store: its budget, its start-up count of the bytes held, and
// the entries it rebuilds over shared cache files.

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/RafFileEntry.h"
#include "durovoveziz/RafManagerImpl.h"
#include "platform/InputStream.h"
#include "store/AbstractObjectStore.h"
#include "store/FileEntryImpl.h"
#include "store/SimpleFileEntryFactory.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestText.h"
#include "util/FileUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

using durovoveziz::DurovoVezizFileStore;
using testsupport::messageOf;
namespace fs = std::filesystem;

namespace {

class DurovoVezizFileStoreTest : public ::testing::Test {
protected:
    DurovoVezizFileStoreTest() {
        context->setFileEntryFactory(std::make_shared<store::SimpleFileEntryFactory>());
        context->setRafManager(manager);
    }
    ~DurovoVezizFileStoreTest() override { manager->shutdown(); }

    // A finished file of the store with its record, as a flush leaves it.
    void storeFile(DurovoVezizFileStore& s, const std::string& key, const std::string& id, const std::string& bytes) {
        const fs::path file = s.getBaseDir() / id;
        fs::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        auto entry = store::AbstractObjectStore<store::FileEntry>::createDefaultEntry(key, id);
        util::RangeSet avail(util::Range(int64_t{0}, static_cast<int64_t>(bytes.size()) - 1));
        entry->setAttributes(std::make_shared<const store::ObjectStoreEntry::Attributes>(store::ObjectStoreEntry::Attributes{
            {store::FileStore::FILE_SIZE_ATTRIBUTE, static_cast<int64_t>(bytes.size())},
            {store::FileStore::AVAILABLE_BYTES_ATTRIBUTE, avail}}));
        auto stats = entry->getAccessStatistics()->clone();
        stats->setStorageCost(static_cast<int64_t>(bytes.size()));
        entry->setAccessStatistics(stats);
        s.put(key, std::make_shared<store::FileEntryImpl>(file, avail, static_cast<int64_t>(bytes.size())), entry, false);
    }
    static std::string readAll(const std::shared_ptr<store::FileEntry>& e) {
        auto in = e->openStream();
        std::string out;
        uint8_t buf[4096];
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
        in->close();
        return out;
    }

    testsupport::TempDir dir{"disk-store-test"};
    std::shared_ptr<durovoveziz::DurovoVezizContext> context = std::make_shared<durovoveziz::DurovoVezizContext>();
    std::shared_ptr<durovoveziz::RafManagerImpl> manager =
        std::make_shared<durovoveziz::RafManagerImpl>(50, std::make_shared<store::SimpleFileEntryFactory>());
};

TEST_F(DurovoVezizFileStoreTest, BudgetMustBePositiveOrUnbounded) {
    for (int64_t bad : {int64_t{0}, int64_t{-2}})
        EXPECT_EQ(messageOf([&] { DurovoVezizFileStore(dir / "cache", "cache", bad, *context); }),
                  "Invalid value for maxByteCount : " + std::to_string(bad) + " The value must be positive or -1.");
    DurovoVezizFileStore unbounded(dir / "cache", "cache", -1, *context);
    EXPECT_FALSE(unbounded.getEvictor().hasThread());
    EXPECT_EQ(messageOf([&] { unbounded.createEntry("k", nullptr); }),
              "This should never be called.  Put() should always manually create the Entry and pass it in");
    unbounded.close();
}

// The example of the start-up scan: only ".dat" files count.
TEST_F(DurovoVezizFileStoreTest, StartUpCountsContentFiles) {
    dir.write("cache/20260101/00/a.dat", std::string(100, 'a'));
    dir.write("cache/20260101/01/b.dat.del", std::string(50, 'b'));
    dir.write("cache/20260102/x.tmp", std::string(10, 'x'));
    DurovoVezizFileStore s(dir / "cache", "cache", -1, *context);
    EXPECT_EQ(s.getStorageCost(), 100);
    s.close();
}

// A half-downloaded sparse file counts only the bytes it holds: counting its
// full length kept the cost high for ever, as removing its entry later
// subtracts only the bytes present, and the evictor emptied the cache.
TEST_F(DurovoVezizFileStoreTest, SparseUnfinishedFileCountsItsBytesPresent) {
    const fs::path file = dir.write("cache/20260101/00/big.dat", std::string(65536, 'z'));
    ASSERT_EQ(::truncate(file.c_str(), 16 * 1024 * 1024), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "the file system does not keep sparse files";
    std::set<std::string> visited;
    // What the plain usage count says of the same tree.
    EXPECT_EQ(util::FileUtil::getDirectoryUsage(dir / "cache", {}, visited), 16 * 1024 * 1024);

    DurovoVezizFileStore s(dir / "cache", "cache", 1024 * 1024, *context);
    EXPECT_GE(s.getStorageCost(), 65536);
    EXPECT_LT(s.getStorageCost(), 65536 + 65536);
    s.close();
}

TEST_F(DurovoVezizFileStoreTest, EntriesReadThroughSharedFiles) {
    const std::string bytes = testsupport::pattern(70000);
    {
        DurovoVezizFileStore s(dir / "cache", "cache", -1, *context);
        EXPECT_EQ(s.getFileEntry("urn:absent"), nullptr);
        storeFile(s, "urn:sha1:A", "20260101/00/a-0-0.dat", bytes);
        EXPECT_EQ(s.getStorageCost(), 70000);
        s.close();
    }
    DurovoVezizFileStore s(dir / "cache", "cache", -1, *context);
    EXPECT_EQ(s.getStorageCost(), 70000);
    auto first = s.getFileEntry("urn:sha1:A");
    ASSERT_NE(std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(first), nullptr) << first->toString();
    EXPECT_EQ(first->getFileSize(), 70000);
    EXPECT_TRUE(readAll(first) == bytes);
    auto second = s.getFileEntry("urn:sha1:A");
    EXPECT_TRUE(readAll(second) == bytes);
    EXPECT_EQ(manager->size(), 1u);
    s.close();
}

// Reads of a key read before answer from the store's read cache: each still
// gets its own tracked entry over the file's registered chain, so a held
// entry or stream keeps the file from removal as before, and every change of
// the key (a new record, a link, a removal, a chain left read-only or
// closed) is seen by the very next read.
TEST_F(DurovoVezizFileStoreTest, KeptEntriesAreIssuedPerReadAndFollowEveryChange) {
    DurovoVezizFileStore s(dir / "cache", "cache", -1, *context);
    const std::string id = "20260101/00/k-0-0.dat";
    storeFile(s, "urn:k", id, testsupport::pattern(5000));
    const auto chainOf = [](const std::shared_ptr<store::FileEntry>& e) {
        auto raf = std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(e);
        return raf ? raf->getRaf().get() : nullptr;
    };

    auto first = s.getFileEntry("urn:k");
    auto second = s.getFileEntry("urn:k");
    ASSERT_NE(chainOf(first), nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(chainOf(first), chainOf(second));
    EXPECT_EQ(second->getFileSize(), 5000);
    EXPECT_TRUE(readAll(second) == testsupport::pattern(5000));
    // Each read's entry counts as a holder on its own; the cache itself
    // holds nothing.
    EXPECT_FALSE(s.isReadyForRemoval("urn:k"));
    first.reset();
    EXPECT_FALSE(s.isReadyForRemoval("urn:k"));
    second.reset();
    EXPECT_TRUE(s.isReadyForRemoval("urn:k"));

    // A chain left read-only (a flush) or closed is not handed out again:
    // the next read gets a new, usable one, and keeps to it. The old
    // chains are held here, so that no new one takes their place in memory.
    const auto usable = [](const std::shared_ptr<store::FileEntry>& e) {
        auto raf = std::dynamic_pointer_cast<durovoveziz::RafFileEntry>(e)->getRaf();
        return !raf->isClosed() && raf->getMode() != "r";
    };
    auto before = s.getFileEntry("urn:k");
    manager->removeSharedRaf(id);
    EXPECT_FALSE(usable(before));
    auto afterReadOnly = s.getFileEntry("urn:k");
    EXPECT_NE(chainOf(afterReadOnly), chainOf(before));
    EXPECT_TRUE(usable(afterReadOnly));
    EXPECT_EQ(chainOf(s.getFileEntry("urn:k")), chainOf(afterReadOnly));
    manager->shutdown();
    EXPECT_FALSE(usable(afterReadOnly));
    auto reopened = s.getFileEntry("urn:k");
    EXPECT_NE(chainOf(reopened), chainOf(afterReadOnly));
    EXPECT_TRUE(usable(reopened));
    EXPECT_TRUE(readAll(reopened) == testsupport::pattern(5000));
    before.reset();
    afterReadOnly.reset();
    reopened.reset();

    // A new record of the same file (a resumed download flushed again).
    storeFile(s, "urn:k", id, testsupport::pattern(7000));
    EXPECT_EQ(s.getFileEntry("urn:k")->getFileSize(), 7000);
    // A link, then the removal of the first key.
    s.link("urn:k", "urn:k2");
    EXPECT_EQ(s.getFileEntry("urn:k2")->getFileSize(), 7000);
    s.remove("urn:k", false);
    EXPECT_EQ(s.getFileEntry("urn:k"), nullptr);
    auto held = s.getFileEntry("urn:k2");
    ASSERT_NE(held, nullptr);
    // The last key goes while a read holds the file: the file stays until
    // that read lets go.
    s.remove("urn:k2", false);
    EXPECT_EQ(s.getFileEntry("urn:k2"), nullptr);
    EXPECT_TRUE(fs::exists(s.getBaseDir() / id));
    held.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(s.getBaseDir() / id); }));
    s.close();
}

}  // namespace
