/*
 * Tests a stream that announces the byte range of a read to a scheduler, alongside delivering the
 * bytes. The recorder at the other end keeps the requests in order, so the tests compare exact
 * lists of ranges. The stream tracks its position and the set of ranges already announced, and a
 * read that set covers entirely is not announced again. Explicit scheduling feeds the same set,
 * while skipping only moves the position.
 */
#include "io/ByteSchedulable.h"
#include "io/SchedulingInputStream.h"
#include "platform/Exception.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using streamtest::bytes;

namespace {

// Records every range it is asked for.
class RecordingSchedulable : public io::ByteSchedulable {
public:
    // The collection forms go through the single-range form, so one list shows the ranges in order
    // whichever form the stream calls.
    void schedule(const std::vector<util::Range>& ranges) override {
        for (const auto& r : ranges) schedule(r);
    }
    void schedule(const util::RangeSet& ranges) override {
        for (const auto& r : ranges) schedule(r);
    }
    void schedule(const util::Range& range) override { scheduled.push_back(range); }

    std::vector<util::Range> scheduled;
};

class SchedulingInputStreamTest : public testing::Test {
protected:
    // Declared before the stream because members are initialized in this order and the stream's
    // initializer uses it.
    std::shared_ptr<RecordingSchedulable> bs = std::make_shared<RecordingSchedulable>();
    io::SchedulingInputStream in{bytes(std::string(20, 'q')), bs};
    uint8_t buf[64] = {};
};

TEST_F(SchedulingInputStreamTest, SequentialReadsScheduleEachReadOnce) {
    EXPECT_EQ(in.read(buf, 0, 8), 8);
    EXPECT_EQ(in.read(buf, 0, 8), 8);
    EXPECT_EQ(in.read(buf, 0, 8), 4);  // scheduled in full although 4 bytes remain
    EXPECT_EQ(in.read(buf, 0, 8), -1);
    // The third read moved the position only to 20, so the fourth asks for 20-27. It is passed on
    // whole, not trimmed to 24-27, although 20-23 was asked for before.
    const std::vector<util::Range> expected = {{0, 7}, {8, 15}, {16, 23}, {20, 27}};
    EXPECT_EQ(bs->scheduled, expected);
    EXPECT_EQ(in.getPos(), 20);
    EXPECT_EQ(in.getUniqueScheduled().toString(), "0-27");
}

TEST_F(SchedulingInputStreamTest, BytesScheduledBeforeAreNotAskedForAgain) {
    // This covers 0-4 and 5-9, so neither of the next two reads adds a request.
    in.schedule(util::Range(0, 9));
    EXPECT_EQ(in.read(buf, 0, 5), 5);
    EXPECT_EQ(in.read(buf, 0, 5), 5);
    EXPECT_EQ(bs->scheduled, std::vector<util::Range>{util::Range(0, 9)});

    EXPECT_EQ(in.read(), 'q');  // one byte through the array read
    EXPECT_EQ(bs->scheduled.back(), util::Range(10, 10));
    EXPECT_EQ(in.read(buf, 0, 0), 0);  // nothing to schedule for an empty read
    EXPECT_EQ(bs->scheduled.size(), 2u);
}

TEST_F(SchedulingInputStreamTest, SkipMovesThePositionWithoutScheduling) {
    EXPECT_EQ(in.skip(5), 5);
    EXPECT_TRUE(bs->scheduled.empty());
    EXPECT_EQ(in.read(buf, 0, 3), 3);
    // The range starts at 5, where the skip ended; the bytes skipped over are not asked for.
    EXPECT_EQ(bs->scheduled, std::vector<util::Range>{util::Range(5, 7)});
    EXPECT_EQ(in.getPos(), 8);
}

TEST_F(SchedulingInputStreamTest, CollectionFormsScheduleEachRange) {
    in.schedule(std::vector<util::Range>{{0, 1}, {5, 6}});
    // The stream holds 20 bytes, so 20-21 lies past its end; explicit ranges are passed on without
    // regard to the content.
    in.schedule(util::RangeSet::parse("10-11,20-21"));
    const std::vector<util::Range> expected = {{0, 1}, {5, 6}, {10, 11}, {20, 21}};
    EXPECT_EQ(bs->scheduled, expected);
    EXPECT_EQ(in.getUniqueScheduled().toString(), "0-1,5-6,10-11,20-21");
}

TEST(SchedulingInputStreamConstructionTest, RefusesMissingArguments) {
    EXPECT_THROW(io::SchedulingInputStream(bytes("a"), nullptr), platform::NullPointerException);
    EXPECT_THROW(io::SchedulingInputStream(nullptr, std::make_shared<RecordingSchedulable>()),
                 platform::NullPointerException);
}

}  // namespace
