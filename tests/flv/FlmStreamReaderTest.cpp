/*
 * Feeds hand-built FLM indexes to the reader and checks the header, the search for the seekable
 * position nearest a time or byte offset, and the closing of the input. A reader goes through its
 * stream once: the header is read and kept, then a single search consumes the entries and closes
 * the input. A header fault is remembered and comes back from later calls, the search included.
 * The helper search makes a new reader for each lookup for that reason.
 */
#include "flv/FlmStreamReader.h"

#include "flv/FlmException.h"
#include "flv/FlmStreamHeaderBuilder.h"
#include "flv/FlvSeekablePositionSeeker.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include "support/FlvFiles.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using flv::FlmStreamReader;
using flv::FlvSeekablePosition;
using testsupport::flmIndex;
using testsupport::messageOf;

namespace {

// Counts the calls to close instead of closing, so a test can tell one close from two.
class TrackingStream : public platform::ByteArrayInputStream {
public:
    using ByteArrayInputStream::ByteArrayInputStream;
    void close() override { ++closes; }
    int closes = 0;
};

std::shared_ptr<TrackingStream> streamOf(const std::string& bytes) {
    return std::make_shared<TrackingStream>(bytes);
}

// Returns the field that was searched for, a timestamp or a byte position, so one table can hold
// both kinds of case. No entry found becomes nullopt.
std::optional<int64_t> search(const std::string& index, int64_t target, bool byTimestamp) {
    FlmStreamReader reader(streamOf(index));
    reader.getStreamHeader();
    auto found = byTimestamp ? reader.getSeekablePositionByTimestamp(target)
                             : reader.getSeekablePositionByPosition(target);
    if (!found) return std::nullopt;
    return byTimestamp ? found->getTimestamp() : found->getPos();
}

}  // namespace

TEST(FlmStreamReader, ReadsTheHeader) {
    auto in = streamOf(flmIndex(120000, 1200, {{1200, 0}}, 1000000));
    FlmStreamReader reader(in);
    const auto& header = reader.getStreamHeader();
    EXPECT_EQ(header.signature, "FLM");
    EXPECT_EQ(header.version, flv::FlmStreamVersion::V1);
    EXPECT_EQ(header.totalTime, 120000);
    EXPECT_EQ(header.firstNonMetaPos, 1200);
    // Equal addresses show that the second call returns the kept header and does not read the
    // stream again.
    EXPECT_EQ(&reader.getStreamHeader(), &header);
    // Reading the header must leave the input open, since the entries behind it are still to be
    // searched.
    EXPECT_EQ(in->closes, 0);
}

// Each reader is asked three times. The first failed attempt has already taken bytes from the
// stream, so the later calls must repeat the stored message and not parse whatever follows.
TEST(FlmStreamReader, HeaderFaultsAreKept) {
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {flmIndex(1, 1, {}).substr(0, 23), "FLM stream is missing bytes"},
        {"", "FLM stream is missing bytes"},
        {flmIndex(1, 1, {}, 0, 2), "Unsupported FLM version"},
        {flmIndex(1, 1, {}, 0, 1, "FLV"), "Stream is not an FLM stream"},
    };
    for (const auto& c : cases) {
        FlmStreamReader reader(streamOf(c.bytes));
        EXPECT_EQ(messageOf([&] { reader.getStreamHeader(); }), c.message);
        EXPECT_EQ(messageOf([&] { reader.getStreamHeader(); }), c.message) << "kept";
        EXPECT_EQ(messageOf([&] { reader.getSeekablePositionByTimestamp(0); }), c.message) << "kept";
    }
    uint8_t shortBuf[10] = {};
    // The last two arguments are the array length and the offset. Offset 11 lies outside 10 bytes;
    // offset 0 is valid but leaves too few bytes for a header.
    EXPECT_EQ(messageOf([&] { flv::FlmStreamHeaderBuilder::build(shortBuf, 10, 11); }),
              "Offset is larger than the given byte array");
    EXPECT_EQ(messageOf([&] { flv::FlmStreamHeaderBuilder::build(shortBuf, 10, 0); }),
              "Not enough bytes for an FLM header");
    EXPECT_EQ(messageOf([&] { flv::FlmStreamHeaderBuilder::build(nullptr, 0, 0); }), "Null buffer");
}

// Nearest means the smallest distance on either side: 1400 is 400 from 1000 and 600 from 2000, so
// 1000 wins. Targets outside the index give its first or last entry. INT64_MIN and INT64_MAX are
// there because a plain 64-bit subtraction could overflow, and 4294967296 because cut to 32 bits
// it would become 0 and find the first entry.
TEST(FlmStreamReader, FindsTheNearestPosition) {
    const std::string byTime = flmIndex(3000, 100, {{100, 0}, {500, 1000}, {900, 2000}});
    const std::string byPos = flmIndex(3000, 100, {{100, 0}, {200, 40}});
    struct Case {
        const std::string* index;
        bool byTimestamp;
        int64_t target;
        std::optional<int64_t> found;
    } cases[] = {
        {&byTime, true, 1400, 1000}, {&byTime, true, 1500, 2000},  // a tie goes to the later entry
        {&byTime, true, 1600, 2000}, {&byTime, true, 5000, 2000},  {&byTime, true, 0, 0},
        {&byTime, true, -5, 0},      {&byTime, true, INT64_MIN, 0},
        {&byTime, true, 4294967296LL, 2000},  // beyond the timestamps' range: the last entry
        {&byPos, false, 150, 200},   {&byPos, false, 149, 100},    {&byPos, false, 200, 200},
        {&byPos, false, -1, 100},    {&byPos, false, INT64_MAX, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(search(*c.index, c.target, c.byTimestamp), c.found) << c.target;

    // A trailing part shorter than an entry is ignored; no entries: none.
    EXPECT_EQ(search(flmIndex(1, 1, {{100, 5}}) + "abcd", 1000, true), 5);
    EXPECT_EQ(search(flmIndex(1, 1, {}), 1000, true), std::nullopt);
    EXPECT_EQ(search(flmIndex(1, 1, {}), 1000, false), std::nullopt);
}

// The search itself closes the input, whether it succeeds or fails. Target 900 is 100 away from
// the entry at 1000, so that one is returned.
TEST(FlmStreamReader, OneSearchPerReaderThenClosed) {
    auto in = streamOf(flmIndex(3000, 100, {{100, 0}, {500, 1000}}));
    FlmStreamReader reader(in);
    reader.getStreamHeader();
    EXPECT_EQ(reader.getSeekablePositionByTimestamp(900), FlvSeekablePosition(500, 1000));
    EXPECT_EQ(in->closes, 1);
    EXPECT_EQ(messageOf([&] { reader.getSeekablePositionByPosition(0); }), "Stream has been consumed");
    // Closing a reader that its search has already closed must not reach the input a second time.
    reader.close();
    EXPECT_EQ(in->closes, 1);

    // A bad entry fails the search and closes the reader all the same.
    auto bad = streamOf(flmIndex(3000, 100, {{100, 0}, {-5, 1000}}));
    FlmStreamReader badReader(bad);
    badReader.getStreamHeader();
    // The first entry is good and the fault sits in the second, so the error arises in the middle
    // of the search, after a candidate has been seen.
    EXPECT_EQ(messageOf([&] { badReader.getSeekablePositionByTimestamp(900); }),
              "Seekable positions must be non-negative");
    EXPECT_EQ(bad->closes, 1);
    EXPECT_TRUE(badReader.isClosed());

    // Position 0 is valid, so the message can come only from the timestamp.
    EXPECT_EQ(messageOf([] { FlvSeekablePosition(0, -1); }), "Seekable timestamps must be non-negative");
    EXPECT_EQ(FlvSeekablePosition(800000, 15000).toString(), "pos=800000:ts=15000");
    EXPECT_EQ(messageOf([] { flv::FlvSeekablePositionSeeker::seek(nullptr, 0, true); }), "Null input stream");
}
