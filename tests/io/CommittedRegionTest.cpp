// File regions through the streams that only pass bytes on: the open-stream
// count of a running download, and a range over a reader that does not know
// the file's final length (a running download's reader), whose bytes may
// still lie committed on disk.
#include "io/AutoCloseInputStream.h"
#include "io/BetterFilterInputStream.h"
#include "io/CommitRaf.h"
#include "io/FileRaf.h"
#include "io/InputStreamTracker.h"
#include "io/RafInputStream.h"
#include "io/RangeInputStream.h"
#include "io/TrackedInputStream.h"
#include "util/InvokingDispatch.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "StreamTestSupport.h"

namespace {

using streamtest::PlainFilter;
using streamtest::regionBytes;

std::string readSome(platform::InputStream& in, int32_t len) {
    std::string out(static_cast<size_t>(len), '\0');
    int32_t got = 0;
    while (got < len) {
        const int32_t n = in.read(reinterpret_cast<uint8_t*>(out.data()), got, len - got);
        if (n < 0) break;
        got += n;
    }
    out.resize(static_cast<size_t>(got));
    return out;
}

class CommittedRegionTest : public testing::Test {
protected:
    testsupport::TempDir dir{"committed-region"};
    std::filesystem::path path = dir.write("data.bin", "0123456789");
    std::shared_ptr<util::InvokingDispatch> dispatch = std::make_shared<util::InvokingDispatch>();
    io::InputStreamTracker tracker{dispatch};
};

// The count passes the region of what it counts, and counts the stream open
// until its close, as after a read to the end.
TEST_F(CommittedRegionTest, ACountedStreamOffersItsInnerRegionUntilClosed) {
    auto raf = std::make_shared<io::FileRaf>(path, "r");
    auto handedOut = tracker.track(std::make_shared<io::RafInputStream>(raf, 10));
    auto autoClose = std::dynamic_pointer_cast<io::AutoCloseInputStream>(handedOut);
    ASSERT_TRUE(autoClose);
    auto counted = std::dynamic_pointer_cast<io::TrackedInputStream>(autoClose->getIn());
    ASSERT_TRUE(counted);
    ASSERT_EQ(counted->read(), '0');
    auto region = counted->takeFileRegion();
    ASSERT_TRUE(region);
    EXPECT_EQ(regionBytes(*region), "123456789");
    uint8_t b;
    EXPECT_EQ(counted->read(&b, 0, 1), -1);
    EXPECT_EQ(tracker.getStreamCount(), 1);
    counted->close();
    EXPECT_EQ(tracker.getStreamCount(), 0);
    EXPECT_FALSE(counted->takeFileRegion());

    // As the tracker hands it out: the automatic close lets the count go
    // once the region is taken.
    auto whole = tracker.track(std::make_shared<io::RafInputStream>(raf, 10));
    region = dynamic_cast<io::FileRegionSource&>(*whole).takeFileRegion();
    ASSERT_TRUE(region);
    EXPECT_EQ(regionBytes(*region), "0123456789");
    EXPECT_EQ(tracker.getStreamCount(), 0);
    whole->close();

    // Without a final length below, none, and the bytes read on.
    auto unknown = tracker.track(std::make_shared<io::RafInputStream>(raf));
    EXPECT_FALSE(dynamic_cast<io::FileRegionSource&>(*unknown).takeFileRegion());
    EXPECT_EQ(readSome(*unknown, 10), "0123456789");
    unknown->close();
}

// A running download's reader: the chain the cache hands out, a range over
// the automatic close over the count over a reader of a file that commits
// its bytes as they arrive and that does not know its final length.
TEST_F(CommittedRegionTest, ABoundedRangeOfCommittedBytesIsOfferedFromTheFileBelow) {
    struct Case {
        const char* name;
        std::vector<util::Range> committed;
        util::Range range;
        int32_t readFirst;
        bool plainFilterBelow;
        std::optional<std::string> region;  // none: the range reads on
    };
    const Case cases[] = {
        {"all committed", {util::Range(0, 9)}, util::Range(2, 5), 0, false, "2345"},
        {"just the range committed", {util::Range(2, 5)}, util::Range(2, 5), 0, false, "2345"},
        {"after a read", {util::Range(0, 9)}, util::Range(2, 5), 1, false, "345"},
        {"to the last byte", {util::Range(0, 9)}, util::Range(3, 9), 0, false, "3456789"},
        {"a byte not committed", {util::Range(0, 4)}, util::Range(2, 5), 0, false, std::nullopt},
        {"committed with a hole", {util::Range(2, 3), util::Range(5, 5)}, util::Range(2, 5), 0, false, std::nullopt},
        {"open range", {util::Range(0, 9)}, util::Range(int64_t{7}, true), 0, false, std::nullopt},
        {"a stream that passes no regions", {util::Range(0, 9)}, util::Range(2, 5), 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::make_shared<io::CommitRaf>(std::make_shared<io::FileRaf>(path, "r"));
        for (const auto& r : c.committed) file->commit(r);
        std::shared_ptr<platform::InputStream> below =
            tracker.track(std::make_shared<io::RafInputStream>(file));
        if (c.plainFilterBelow) below = std::make_shared<PlainFilter>(below);
        auto range = std::make_shared<io::RangeInputStream>(std::make_shared<io::AutoCloseInputStream>(below),
                                                            c.range);
        io::AutoCloseInputStream top(range);
        if (c.readFirst > 0) {
            ASSERT_EQ(readSome(top, c.readFirst), std::string(1, static_cast<char>('0' + c.range.getMin())));
        }
        auto region = top.takeFileRegion();
        if (c.region) {
            ASSERT_TRUE(region);
            EXPECT_EQ(regionBytes(*region), *c.region);
            EXPECT_EQ(region->length(), static_cast<int64_t>(c.region->size()));
            // Taken means read: the stream is at its end, and the streams
            // below leave the count with it.
            uint8_t b;
            EXPECT_EQ(top.read(&b, 0, 1), -1);
            EXPECT_TRUE(top.isAutoClosed());
            EXPECT_EQ(tracker.getStreamCount(), 0);
        } else {
            EXPECT_FALSE(region);
            // Nothing moved: the range reads on from its first byte (the
            // first two are committed in every such case).
            const std::string expected{static_cast<char>('0' + c.range.getMin()),
                                       static_cast<char>('0' + c.range.getMin() + 1)};
            EXPECT_EQ(readSome(top, 2), expected);
            top.close();
            EXPECT_EQ(tracker.getStreamCount(), 0);
        }
    }
}

}  // namespace

namespace {

// A source whose own answer is none: a subclass of a stream the look-up
// knows by its exact type must still reach its own override.
class NoRegionRange : public io::RangeInputStream {
public:
    using io::RangeInputStream::RangeInputStream;
    std::optional<Region> takeFileRegion() override { return std::nullopt; }
};

}  // namespace

// The look-up of a stream's region source answers as a cast across the class
// graph would, for the streams it knows by their exact types and for the
// rest; and the region then comes from the stream's own class.
TEST_F(CommittedRegionTest, AStreamIsFoundAsARegionSourceExactlyWhenItIsOne) {
    auto raf = std::make_shared<io::FileRaf>(path, "r");
    const auto rafStream = [&] { return std::make_shared<io::RafInputStream>(raf, 10); };
    struct Case {
        const char* name;
        std::shared_ptr<platform::InputStream> stream;
        std::optional<std::string> region;  // none: no source, or no region
    };
    const Case cases[] = {
        {"file stream", rafStream(), "0123456789"},
        {"range", std::make_shared<io::RangeInputStream>(rafStream(), util::Range(2, 5)), "2345"},
        {"automatic close", std::make_shared<io::AutoCloseInputStream>(rafStream()), "0123456789"},
        {"counted stream", tracker.track(rafStream()), "0123456789"},
        {"subclass with its own answer", std::make_shared<NoRegionRange>(rafStream(), util::Range(2, 5)),
         std::nullopt},
        {"plain filter", std::make_shared<PlainFilter>(rafStream()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::FileRegionSource* source = io::fileRegionSourceOf(c.stream.get());
        EXPECT_EQ(source, dynamic_cast<io::FileRegionSource*>(c.stream.get()));
        const auto region = source ? source->takeFileRegion() : std::nullopt;
        ASSERT_EQ(region.has_value(), c.region.has_value());
        if (region) {
            EXPECT_EQ(regionBytes(*region), *c.region);
        }
    }
    EXPECT_EQ(io::fileRegionSourceOf(nullptr), nullptr);
}
