// RafInputStream: a sequential stream over a random-access file.
#include "io/AutoCloseInputStream.h"
#include "io/BetterFilterInputStream.h"
#include "io/BlackHoleRaf.h"
#include "io/FileRaf.h"
#include "io/FilterRaf.h"
#include "io/RafInputStream.h"
#include "io/RangeInputStream.h"
#include "platform/Exception.h"
#include "util/Range.h"

#include "StreamTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using streamtest::readAll;

namespace {

// Answers each seekAndRead with the next scripted count (filling 'y').
class ScriptedRaf : public io::FilterRaf {
public:
    // The base refuses a null link, so a BlackHoleRaf fills the place; the scripted reads do not
    // reach it.
    explicit ScriptedRaf(std::deque<int32_t> results)
        : FilterRaf(std::make_shared<io::BlackHoleRaf>("rw")), results_(std::move(results)) {}
    int32_t seekAndRead(int64_t, uint8_t* b, int32_t off, int32_t len) override {
        // A used-up script looks like the end of the file.
        if (results_.empty()) return -1;
        int32_t rc = results_.front();
        results_.pop_front();
        // The scripted count may exceed len to imitate a faulty file, so filling stops at len to
        // stay inside the caller's array.
        for (int32_t i = 0; i < std::min(rc, len); ++i) b[off + i] = 'y';
        return rc;
    }

private:
    std::deque<int32_t> results_;
};

class RafInputStreamTest : public testing::Test {
protected:
    // Declared before the file: it must exist when the file's initializer writes into it, and it
    // is destroyed after the file.
    testsupport::TempDir dir{"stream-raf"};
    std::shared_ptr<io::Raf> raf =
        std::make_shared<io::FileRaf>(dir.write("data.bin", "0123456789"), "r");
};

TEST_F(RafInputStreamTest, ReadsTheFileSequentiallyWithItsOwnPosition) {
    io::RafInputStream a(raf);
    // Two streams share one file. Reading b to its end must not move a, which goes on at position
    // 1.
    io::RafInputStream b(raf);
    EXPECT_EQ(a.read(), '0');
    EXPECT_EQ(readAll(b, 3), "0123456789");
    EXPECT_EQ(readAll(a, 4), "123456789");
    EXPECT_EQ(a.getPos(), 10);
    EXPECT_EQ(a.read(), -1);
    // Reading at the end does not advance the position.
    EXPECT_EQ(a.getPos(), 10);
}

TEST_F(RafInputStreamTest, SkipIgnoresTheFileLength) {
    io::RafInputStream in(raf);
    EXPECT_EQ(in.skip(-3), 0);
    // The file has only 10 bytes, yet the full 1000 are reported: a skip just moves the position,
    // and the end shows at the next read.
    EXPECT_EQ(in.skip(1000), 1000);
    uint8_t buf[4];
    EXPECT_EQ(in.read(buf, 0, 4), -1);
}

TEST_F(RafInputStreamTest, CloseDropsButDoesNotCloseTheFile) {
    io::RafInputStream in(raf);
    in.close();
    // The file may be in use by other streams, so closing one stream must leave it open.
    EXPECT_FALSE(raf->isClosed());
    uint8_t buf[4];
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not form one list.
    for (auto op : {+[](io::RafInputStream& s, uint8_t* b) { s.read(b, 0, 4); },
                    +[](io::RafInputStream& s, uint8_t*) { s.read(); },
                    +[](io::RafInputStream& s, uint8_t*) { s.skip(1); }}) {
        try {
            op(in, buf);
            ADD_FAILURE() << "expected the closed error";
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "InputStream already closed");
        }
    }
}

TEST(RafInputStreamScriptedTest, ZeroByteAnswerToAOneByteReadIsReportedAndRetried) {
    // The script answers 0 first and then 1, so the single-byte read has to ask twice.
    auto raf = std::make_shared<ScriptedRaf>(std::deque<int32_t>{0, 1});
    io::RafInputStream in(raf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(in.read(), 'y');
    std::string err = testing::internal::GetCapturedStderr();
    // One line of output for one empty answer; the successful retry adds nothing.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("in=" + raf->toString()), std::string::npos);
    // Only the delivered byte moves the position, not the empty answer.
    EXPECT_EQ(in.getPos(), 1);
}

TEST(RafInputStreamScriptedTest, MoreThanOneByteForOneIsAnInvalidState) {
    // The file claims 3 bytes for a request of 1. A count that cannot be true must be raised as an
    // error rather than advance the position by it.
    auto raf = std::make_shared<ScriptedRaf>(std::deque<int32_t>{3});
    io::RafInputStream in(raf);
    try {
        in.read();
        FAIL() << "expected an invalid-state error";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "> 1 response received on a 1 byte read: in=" + raf->toString());
    }
}


using streamtest::PlainFilter;
using streamtest::regionBytes;

// A stream that knows its file complete offers the rest of it from its
// position, and passing streams cut the region as they would cut the bytes;
// without a complete length, over a file shorter than that length, or
// through a stream that does not pass regions on, nothing is offered and the
// stream reads on unchanged.
TEST_F(RafInputStreamTest, ACompleteFileIsOfferedAsARegionCutByTheStreamsAbove) {
    struct Case {
        const char* name;
        std::optional<util::Range> range;
        int32_t readFirst;
        std::string expected;
    };
    // With the range 2-5 and one byte read first, '2' is already gone and the region holds "345":
    // the region starts at the current position, not at the start of the range.
    const Case cases[] = {
        {"whole", std::nullopt, 0, "0123456789"},
        {"after a read", std::nullopt, 3, "3456789"},
        {"bounded range", util::Range(2, 5), 0, "2345"},
        {"range after a read", util::Range(2, 5), 1, "345"},
        {"open range", util::Range(int64_t{7}, true), 0, "789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the complete length, here the real size of the file, and it is
        // what allows a region to be offered.
        auto raw = std::make_shared<io::RafInputStream>(raf, 10);
        std::shared_ptr<platform::InputStream> top = raw;
        if (c.range) top = std::make_shared<io::RangeInputStream>(top, c.range);
        // Built from the bottom up: file stream, range if the case has one, then the closing
        // stream. The region request travels down this chain and the answer is cut on the way
        // back.
        auto autoClose = std::make_shared<io::AutoCloseInputStream>(top);
        uint8_t buf[16];
        if (c.readFirst > 0) {
            ASSERT_EQ(autoClose->read(buf, 0, c.readFirst), c.readFirst);
        }
        auto region = autoClose->takeFileRegion();
        // Fatal, because the region is dereferenced right after.
        ASSERT_TRUE(region);
        EXPECT_EQ(regionBytes(*region), c.expected);
        EXPECT_EQ(region->length(), static_cast<int64_t>(c.expected.size()));
        // Taken means read: the stream is at its end and closed below.
        EXPECT_EQ(autoClose->read(buf, 0, 1), -1);
        EXPECT_TRUE(autoClose->isAutoClosed());
        // A region can be taken once; a second request finds nothing left to offer.
        EXPECT_FALSE(autoClose->takeFileRegion());
    }

    // A bounded range beyond the file fails as its read would.
    io::RangeInputStream beyond(std::make_shared<io::RafInputStream>(raf, 10), util::Range(5, 20));
    // The range ends at 20 but the file is complete at 10, so a shorter region is not handed out
    // silently.
    EXPECT_THROW(beyond.takeFileRegion(), platform::EOFException);

    // With -1 no complete length is known, and 11 is more than the 10 bytes the file has; neither
    // may yield a region.
    for (int64_t length : {int64_t{-1}, int64_t{11}}) {
        SCOPED_TRACE(length);
        io::RafInputStream in(raf, length);
        EXPECT_FALSE(in.takeFileRegion());
        // A declined request consumes nothing, so all bytes can still be read.
        EXPECT_EQ(readAll(in, 4), "0123456789");
    }
    auto inner = std::make_shared<io::RafInputStream>(raf, 10);
    // PlainFilter sits between the range and the file stream and does not pass regions on, so the
    // range has nothing to cut and must fall back to reading bytes.
    io::RangeInputStream overOther(std::make_shared<PlainFilter>(inner), util::Range(1, 2));
    EXPECT_FALSE(overOther.takeFileRegion());
    EXPECT_EQ(readAll(overOther, 4), "12");
}

}  // namespace
