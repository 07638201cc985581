// The stack the cache builds: caching over negative caching over write-behind
// over records in files.

#include "TestRecord.h"
#include "platform/Exception.h"
#include "store/CachingPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"
#include "store/PrimitiveFileStore.h"
#include "store/WriteBehindPrimitiveStore.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

using storetest::as;
using storetest::record;
using storetest::TestRecord;
using testsupport::messageOf;

namespace {

using Q = io::QuasiExternalizable;

// Counts the files read.
class CountingFileStore : public store::PrimitiveFileStore {
public:
    using PrimitiveFileStore::PrimitiveFileStore;
    std::atomic<int> reads{0};

protected:
    Value readObject(const std::string& key, const std::filesystem::path& file) override {
        ++reads;
        return PrimitiveFileStore::readObject(key, file);
    }
};

TEST(StoreStackTest, CachingNegativeCachingWriteBehindOverFiles) {
    ASSERT_TRUE(storetest::registered());
    testsupport::TempDir dir("store-stack-test");
    auto files = std::make_shared<CountingFileStore>(dir.path(), TestRecord::CLASS_NAME);
    auto writeBehind = std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files);
    auto negative = std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(writeBehind);
    store::CachingPrimitiveStore<Q> top(negative);

    top.put("a/record", record("value", 5));
    writeBehind->flush();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "record"));

    // Read back through a fresh stack: the first get reads the file, the
    // second does not reach it.
    auto files2 = std::make_shared<CountingFileStore>(dir.path(), TestRecord::CLASS_NAME);
    store::CachingPrimitiveStore<Q> top2(std::make_shared<store::NegativeCachingPrimitiveStore<Q>>(
        std::make_shared<store::WriteBehindPrimitiveStore<Q>>(files2)));
    EXPECT_EQ(as(top2.get("a/record")), TestRecord("value", 5));
    const auto held = top2.get("a/record");
    EXPECT_EQ(files2->reads, 1);
    // An absent key is asked below once.
    EXPECT_FALSE(top2.containsKey("absent"));
    EXPECT_FALSE(top2.containsKey("absent"));
    top2.close();

    top.close();
    EXPECT_EQ(messageOf([&] { top.put("b", record("late", 1)); }), "Sorry, we're closed");
    EXPECT_FALSE(writeBehind->isWriterAlive());
}

}  // namespace
