// Hole-free writing: writes far past the end are held in memory until the
// file grows up to them, held bytes read back as if on disk, the memory bound
// holds at every moment, and later writes win over held bytes.

#include "io/AntiHoleRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "platform/Exception.h"
#include "support/TempDir.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using io::AntiHoleRaf;
using io::FileRaf;
using io::FilterRaf;
using io::Raf;

namespace {

using testsupport::patternBytes;

// Records the writes that reach the file and, at each, how much the
// decorator above holds at that moment.
class RecordingRaf : public FilterRaf {
public:
    using FilterRaf::FilterRaf;
    // Records before forwarding, so the buffer size is sampled while the decorator above is in the
    // middle of writing out, a moment the test body cannot observe between calls.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override {
        writes.emplace_back(pos, len);
        if (above) maxHeldSeen = std::max(maxHeldSeen, above->getBufferSize());
        FilterRaf::seekAndWrite(pos, b, off, len);
    }
    std::vector<std::pair<int64_t, int32_t>> writes;
    // Plain pointer without ownership, set once the decorator exists. While it is null, writes are
    // recorded but no buffer size is sampled.
    AntiHoleRaf* above = nullptr;
    int32_t maxHeldSeen = 0;
};

class AntiHoleRafTest : public ::testing::Test {
protected:
    // Builds the chain from the bottom up: file, recorder, decorator under test. A test may call
    // it again to get another limit or a new decorator over the same path; the recorder is new
    // each time too, so its list and maximum start empty.
    void open(int32_t maxBufferSize = 524288) {
        file_ = std::make_shared<FileRaf>(path_, "rw");
        rec_ = std::make_shared<RecordingRaf>(file_);
        raf_ = std::make_shared<AntiHoleRaf>(rec_, maxBufferSize);
        // Can only be set here, because the decorator needs the recorder for its own construction.
        rec_->above = raf_.get();
    }
    void SetUp() override { open(); }

    void write(int64_t pos, const std::vector<uint8_t>& bytes) {
        raf_->seekAndWrite(pos, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    }
    // Asks the file system rather than the chain, so held bytes do not count. This is what lets a
    // test tell held bytes from written ones.
    int64_t diskSize() { return static_cast<int64_t>(std::filesystem::file_size(path_)); }
    std::vector<uint8_t> diskBytes() {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Everything a reader sees, read in the portions the decorator hands out.
    std::vector<uint8_t> logicalBytes() {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(1500);
        for (;;) {
            // A read may return fewer bytes than asked, since it stops at the border between file,
            // gap and held bytes. The next position therefore comes from what has been collected
            // so far.
            const int32_t n = raf_->seekAndRead(static_cast<int64_t>(out.size()), buf.data(), 0,
                                                static_cast<int32_t>(buf.size()));
            if (n < 0) return out;
            EXPECT_GT(n, 0);
            // EXPECT_GT does not leave the function, so without this return a read of zero bytes
            // would loop forever.
            if (n <= 0) return out;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
    }

    testsupport::TempDir dir_;
    std::filesystem::path path_ = dir_ / "data";
    std::shared_ptr<FileRaf> file_;
    std::shared_ptr<RecordingRaf> rec_;
    std::shared_ptr<AntiHoleRaf> raf_;
};

TEST_F(AntiHoleRafTest, RefusesANonPositiveLimitAndFullReads) {
    // Both 0 and -1 are tried because the limit has to be at least one byte; the constructor
    // itself throws.
    for (int32_t limit : {0, -1}) {
        try {
            AntiHoleRaf bad(file_, limit);
            FAIL() << "accepted " << limit;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ("maxBufferSize <= 0", e.what());
        }
    }
    uint8_t b[4];
    try {
        // One read can end early at a border between held and written bytes, and the decorator
        // offers no full read across it: the call fails with an I/O error.
        raf_->seekAndReadFully(0, b, 0, 4);
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ("unsupported operation", e.what());
    }
}

TEST_F(AntiHoleRafTest, InOrderWritesGoStraightThrough) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 5; ++i) {
        auto part = patternBytes(1000, i);
        // Each part starts exactly at the current end, so there is no gap and nothing to hold.
        write(static_cast<int64_t>(all.size()), part);
        all.insert(all.end(), part.begin(), part.end());
        EXPECT_EQ(0, raf_->getBufferCount());
    }
    EXPECT_EQ(5u, rec_->writes.size());
    EXPECT_EQ(all, diskBytes());
    EXPECT_EQ(5000, raf_->length());
}

TEST_F(AntiHoleRafTest, FarWriteIsHeldAndReadsBackWithAZeroGap) {
    write(0, patternBytes(1000, 1));
    const auto far = patternBytes(500, 2);
    write(11000, far);  // 10000 past the end

    EXPECT_EQ(1, raf_->getBufferCount());
    EXPECT_EQ(500, raf_->getBufferSize());
    EXPECT_EQ(11500, raf_->length());
    EXPECT_EQ(1000, diskSize());

    std::vector<uint8_t> buf(2000, 0xee);
    // Held bytes cover 11000 to 11499, so a read from 11100 gets 400 bytes although 2000 were
    // asked for.
    ASSERT_EQ(400, raf_->seekAndRead(11100, buf.data(), 0, 2000));  // stops at the held end
    EXPECT_TRUE(std::equal(far.begin() + 100, far.end(), buf.begin()));
    std::fill(buf.begin(), buf.end(), 0xee);
    // The gap runs from 1000 to 10999 and is longer than the request, so the read is filled
    // completely. The 0xee filler proves that the zeros were stored by the read and were not there
    // before.
    ASSERT_EQ(2000, raf_->seekAndRead(1000, buf.data(), 0, 2000));  // gap: zeros
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0; }));
    ASSERT_EQ(500, raf_->seekAndRead(500, buf.data(), 0, 2000));  // the file part stops at the disk end
    EXPECT_EQ(-1, raf_->seekAndRead(11500, buf.data(), 0, 10));
    // A request for zero bytes answers 0 even at the logical end, where a real request answers -1.
    EXPECT_EQ(0, raf_->seekAndRead(11500, buf.data(), 0, 0));
    EXPECT_EQ(1000, diskSize());
}

TEST_F(AntiHoleRafTest, FillingTheGapWritesHeldBytesInPositionOrder) {
    // The higher position is written first, so the order seen later can only come from sorting by
    // position, not from order of arrival.
    write(20000, patternBytes(100, 1));
    write(10000, patternBytes(100, 2));
    EXPECT_EQ(2, raf_->getBufferCount());
    rec_->writes.clear();

    // Up to 3000 bytes before the lower held write: it follows, then the next
    // one is still too far away.
    write(0, patternBytes(7000, 3));
    // After the first write the file ends at 7000, and 10000 is 3000 away, near enough to follow.
    // The file then ends at 10100, and the 9900 bytes up to 20000 are still too many.
    EXPECT_EQ((std::vector<std::pair<int64_t, int32_t>>{{0, 7000}, {10000, 100}}), rec_->writes);
    EXPECT_EQ(1, raf_->getBufferCount());
    EXPECT_EQ(10100, diskSize());

    // Moves the end to 19100, only 900 bytes before the held write, which then goes out and leaves
    // the file at 20100.
    write(10100, patternBytes(9000, 4));
    EXPECT_EQ(0, raf_->getBufferCount());
    EXPECT_EQ(20100, diskSize());
}

TEST_F(AntiHoleRafTest, SmallGapIsWrittenStraightThrough) {
    write(0, patternBytes(1000, 1));
    // The gap is only 100 bytes, so the write is not held. The skipped bytes 1000 to 1099 read as
    // zeros on disk.
    write(1100, patternBytes(50, 2));
    EXPECT_EQ(0, raf_->getBufferCount());
    EXPECT_EQ(1150, diskSize());
    const auto disk = diskBytes();
    EXPECT_TRUE(std::all_of(disk.begin() + 1000, disk.begin() + 1100, [](uint8_t v) { return v == 0; }));
}

TEST_F(AntiHoleRafTest, HeldBytesNeverExceedTheLimit) {
    open(10000);
    write(100000, patternBytes(6000, 1));
    write(50000, patternBytes(3000, 2));
    EXPECT_EQ(9000, raf_->getBufferSize());
    // Over the limit: the lowest held write goes out, across a hole.
    write(200000, patternBytes(4000, 3));
    EXPECT_EQ(10000, raf_->getBufferSize());
    EXPECT_EQ((std::vector<std::pair<int64_t, int32_t>>{{50000, 3000}}), rec_->writes);

    // A write larger than the limit cannot be held: it goes out in position
    // order with the held writes below it, from the caller's array.
    rec_->writes.clear();
    // The 6000 bytes at 100000 lie below this write and go first. The 4000 at 200000 lie above it,
    // beyond the new file end of 175000, and stay held.
    write(150000, patternBytes(25000, 4));
    EXPECT_EQ((std::vector<std::pair<int64_t, int32_t>>{{100000, 6000}, {150000, 25000}}), rec_->writes);
    EXPECT_EQ(4000, raf_->getBufferSize());

    // A hostile stream of far writes of every size.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        // Lengths up to 15000 include writes larger than the limit of 10000, so both the holding
        // and the direct path are used.
        const auto len = static_cast<size_t>(std::uniform_int_distribution<int>(1, 15000)(rng));
        const int64_t pos = std::uniform_int_distribution<int64_t>(300000, 5000000)(rng);
        write(pos, patternBytes(len, i));
        ASSERT_LE(raf_->getBufferSize(), 10000);
    }
    // The loop checks the size between writes; this checks it at the moments when bytes were
    // reaching the file.
    EXPECT_LE(rec_->maxHeldSeen, 10000);
}

TEST_F(AntiHoleRafTest, LaterWritesReplaceHeldBytes) {
    write(10000, patternBytes(1000, 1));  // [10000, 11000)
    write(13000, patternBytes(1000, 2));  // [13000, 14000)
    write(16000, patternBytes(1000, 3));  // [16000, 17000)
    // Overlaps the tail of the first, covers the second, ends inside the third.
    write(10500, patternBytes(6000, 4));  // [10500, 16500)
    // What remains is [10000, 10500), the new [10500, 16500) and [16500, 17000): 500 + 6000 + 500
    // = 7000 bytes. The second held write is gone altogether.
    EXPECT_EQ(3, raf_->getBufferCount());
    EXPECT_EQ(7000, raf_->getBufferSize());

    // Starts as zeros because the bytes before 10000 were never written and must read as zeros.
    // The writes are then applied in the same order as above, so a later one wins here too.
    std::vector<uint8_t> model(17000, 0);
    auto put = [&](int64_t pos, const std::vector<uint8_t>& v) {
        std::copy(v.begin(), v.end(), model.begin() + pos);
    };
    put(10000, patternBytes(1000, 1));
    put(13000, patternBytes(1000, 2));
    put(16000, patternBytes(1000, 3));
    put(10500, patternBytes(6000, 4));
    EXPECT_EQ(model, logicalBytes());
    raf_->close();
    EXPECT_EQ(model, diskBytes());
}

TEST_F(AntiHoleRafTest, RandomWritesMatchAModel) {
    open(20000);
    std::mt19937 rng(42);
    std::vector<uint8_t> model;
    for (int i = 0; i < 400; ++i) {
        const auto len = static_cast<size_t>(std::uniform_int_distribution<int>(1, 3000)(rng));
        // Positions up to 60000 with lengths up to 3000 give overlaps, gaps and in-order writes in
        // one run. The fixed seed makes a failure repeatable.
        const auto pos = static_cast<size_t>(std::uniform_int_distribution<int>(0, 60000)(rng));
        const auto bytes = patternBytes(len, i);
        write(static_cast<int64_t>(pos), bytes);
        // Growing with zeros stands for the gap that a write past the end leaves.
        if (model.size() < pos + len) model.resize(pos + len, 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
        ASSERT_LE(raf_->getBufferSize(), 20000);
        ASSERT_EQ(static_cast<int64_t>(model.size()), raf_->length());
        // Reading everything back is costly, so it is done on one write in fifty; size and length
        // are checked after each write.
        if (i % 50 == 0) {
            ASSERT_EQ(model, logicalBytes()) << "after write " << i;
        }
    }
    EXPECT_EQ(model, logicalBytes());
    raf_->close();
    EXPECT_EQ(model, diskBytes());
}

TEST_F(AntiHoleRafTest, ResizingReadOnlyAndCloseWriteEverythingHeld) {
    struct Case {
        const char* name;
        void (*act)(AntiHoleRaf&);
    };
    // The lambdas capture nothing and so convert to the plain function pointer in Case.
    const Case cases[] = {
        {"setLength", [](AntiHoleRaf& r) { r.setLength(30000); }},
        {"setReadOnly", [](AntiHoleRaf& r) { r.setReadOnly(); }},
        {"close", [](AntiHoleRaf& r) { r.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty file; otherwise the bytes of the case before would count as the
        // file's end and the far writes would not be far.
        std::filesystem::remove(path_);
        open();
        write(20000, patternBytes(100, 1));
        write(10000, patternBytes(100, 2));
        c.act(*raf_);
        EXPECT_EQ(0, raf_->getBufferCount());
        // At least two, because the action may add writes of its own after the held ones. The two
        // held writes come first, lowest position first.
        ASSERT_GE(rec_->writes.size(), 2u);
        EXPECT_EQ(10000, rec_->writes[0].first);
        EXPECT_EQ(20000, rec_->writes[1].first);
        const auto disk = diskBytes();
        // A lower bound, since setLength(30000) leaves the file longer than the held bytes reach.
        ASSERT_GE(disk.size(), 20100u);
        EXPECT_TRUE(std::equal(disk.begin() + 20000, disk.begin() + 20100, patternBytes(100, 1).begin()));
        // The close case has already closed the file.
        if (!raf_->isClosed()) raf_->close();
    }
}

TEST_F(AntiHoleRafTest, LengthFollowsTheFileAndSetLength) {
    write(0, patternBytes(3000, 1));
    raf_->close();
    open();
    EXPECT_EQ(3000, raf_->length());  // a new decorator over a non-empty file
    write(20000, patternBytes(10, 2));
    // Shrinks below the held write at 20000, which must not bring the length back up afterwards.
    raf_->setLength(1000);
    EXPECT_EQ(1000, raf_->length());
    EXPECT_EQ(1000, diskSize());
    // Only goes straight to disk if the decorator took 1000 as its new end; with the old end
    // remembered, the position would be misjudged.
    write(1000, patternBytes(10, 3));
    EXPECT_EQ(1010, diskSize());
}

TEST_F(AntiHoleRafTest, ReadOnlyReadsGoToTheFile) {
    write(0, patternBytes(100, 1));
    write(10000, patternBytes(100, 2));
    raf_->setReadOnly();
    std::vector<uint8_t> buf(200);
    // 10100 - 9950 = 150 bytes in one read, across the former gap and the bytes once held. While
    // they were held, such a read would have stopped at the border.
    EXPECT_EQ(150, raf_->seekAndRead(9950, buf.data(), 0, 200));  // from the file itself
    EXPECT_EQ("r", raf_->getMode());
}

}  // namespace
