/*
 * Tests two streams that cut a window out of an inner stream: one delivers an inclusive byte
 * range, the other the first so many bytes. The inner streams are in memory, and their remaining
 * count shows when bytes are really consumed. The range stream passes over the gap before its
 * range on the first real read, then hands out bytes until the range is used up. An inner stream
 * that ends too early is an error when the window has a fixed end, but a normal end when the range
 * is open at the top.
 */
#include "io/FiniteInputStream.h"
#include "io/RangeInputStream.h"
#include "platform/Exception.h"
#include "util/Range.h"

#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using streamtest::bytes;
using streamtest::readAll;

namespace {

// Thirteen bytes at positions 0 to 12; up to 9 each digit equals its position, so expected texts
// can be read straight off the ranges.
const std::string DATA = "0123456789ABC";

TEST(RangeInputStreamTest, DeliversExactlyTheRangeThenEnds) {
    struct Case {
        std::optional<util::Range> range;
        int32_t chunk;
        std::string expected;
    };
    // Both ends are included, so 5-9 is five bytes. Chunk 4 makes the last read a short one of a
    // single byte, and chunk 100 asks for more than the range holds.
    const Case cases[] = {
        {util::Range(5, 9), 4, "56789"},
        {util::Range(5, 9), 100, "56789"},
        {util::Range(0, 0), 1, "0"},
        {util::Range(12, 12), 3, "C"},
        {util::Range(0, 12), 5, DATA},
        // Open at the top: to the inner stream's end, without a failure.
        {util::Range(int64_t{5}, true), 3, "56789ABC"},
        {std::nullopt, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range ? c.range->toString() : "none");
        io::RangeInputStream in(bytes(DATA), c.range);
        EXPECT_EQ(readAll(in, c.chunk), c.expected);
        // The end is lasting: after readAll has seen it, both read forms must answer -1 again.
        uint8_t b = 0;
        EXPECT_EQ(in.read(&b, 0, 1), -1);
        EXPECT_EQ(in.read(), -1);
    }
}

TEST(RangeInputStreamTest, InnerEndInsideTheRangeIsAnEndOfFileError) {
    io::RangeInputStream in(bytes(DATA), util::Range(5, 20));
    uint8_t buf[64];
    // The range wants 16 bytes but only 13 - 5 = 8 exist. They are delivered first as a short
    // read, and the error waits for the next call, so no data is lost.
    ASSERT_EQ(in.read(buf, 0, 64), 8);
    EXPECT_EQ(std::string(buf, buf + 8), "56789ABC");
    try {
        in.read(buf, 0, 64);
        FAIL() << "expected an end-of-file error";
    } catch (const platform::EOFException& e) {
        EXPECT_EQ(std::string(e.what()), "range=5-20, len=64, currentLeft=8, off=0, c=8");
    }
}

TEST(RangeInputStreamTest, InnerEndInsideTheGapIsSkipFullysError) {
    // Construction is outside the try block and must succeed; the gap of 20 bytes is only
    // attempted by the first read, which finds 13.
    io::RangeInputStream in(bytes(DATA), util::Range(20, 25));
    uint8_t b[4];
    try {
        in.read(b, 0, 4);
        FAIL() << "expected an end-of-file error";
    } catch (const platform::EOFException& e) {
        EXPECT_EQ(std::string(e.what()), "Expected 20, got 13");
    }
}

TEST(RangeInputStreamTest, ArgumentChecksComeBeforeAnyMovement) {
    // Kept in its concrete type so the test can ask the inner stream how much is left.
    auto inner = std::make_shared<platform::ByteArrayInputStream>(DATA);
    io::RangeInputStream in(inner, util::Range(5, 9));
    uint8_t b[4];
    EXPECT_EQ(in.read(b, 0, 0), 0);
    EXPECT_EQ(inner->available(), 13);  // the gap was not skipped
    EXPECT_THROW(in.read(b, -1, 1), platform::IndexOutOfBoundsException);
    EXPECT_THROW(in.read(b, 0, -1), platform::IndexOutOfBoundsException);
    EXPECT_EQ(inner->available(), 13);
}

TEST(RangeInputStreamTest, SkipAndAvailableStayInsideTheRange) {
    io::RangeInputStream in(bytes(DATA), util::Range(5, 9));
    EXPECT_EQ(in.available(), 5);  // inner has 13, the range 5
    EXPECT_EQ(in.skip(0), 0);
    // Three of the five bytes are skipped, leaving two, so the later request for ten is cut to 2
    // and the one after that gets 0.
    EXPECT_EQ(in.skip(3), 3);
    EXPECT_EQ(in.available(), 2);
    EXPECT_EQ(in.skip(10), 2);
    EXPECT_EQ(in.skip(1), 0);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.available(), 0);
}

TEST(RangeInputStreamTest, SingleByteReadsAreLimitedByTheRange) {
    // The inner stream still holds "ABC" after position 9, so the -1 comes from the range and not
    // from the inner end.
    io::RangeInputStream in(bytes(DATA), util::Range(8, 9));
    EXPECT_EQ(in.read(), '8');
    EXPECT_EQ(in.read(), '9');
    EXPECT_EQ(in.read(), -1);
}

TEST(RangeInputStreamTest, RefusesRangesUnboundedBelowAndMissingStreams) {
    EXPECT_THROW(io::RangeInputStream(bytes(DATA), util::Range(true, int64_t{9})),
                 platform::IllegalArgumentException);
    EXPECT_THROW(io::RangeInputStream(nullptr, util::Range(0, 1)), platform::NullPointerException);
}

TEST(FiniteInputStreamTest, DeliversTheFirstCountBytesAndLeavesTheRest) {
    std::string hundred;
    // The digits repeat every ten bytes, so position 10 holds '0' again.
    for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('0' + i % 10));
    auto inner = std::make_shared<platform::ByteArrayInputStream>(hundred);
    io::FiniteInputStream in(inner, 10);
    EXPECT_EQ(in.available(), 10);
    EXPECT_EQ(readAll(in, 3), "0123456789");
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(inner->read(), '0');  // the inner stream stands at position 10
    // Ten bytes went through the limited stream and one was read directly: 100 - 11 = 89.
    EXPECT_EQ(inner->available(), 89);
}

TEST(FiniteInputStreamTest, ZeroCountIsEmptyAndShortInnerIsAnError) {
    io::FiniteInputStream empty(bytes(DATA), 0);
    EXPECT_EQ(empty.read(), -1);
    EXPECT_EQ(empty.available(), 0);

    io::FiniteInputStream tooLong(bytes("abc"), 5);
    uint8_t buf[8];
    // As with a range, the 3 bytes that exist come first and the missing 2 are reported by the
    // next read.
    EXPECT_EQ(tooLong.read(buf, 0, 8), 3);
    EXPECT_THROW(tooLong.read(buf, 0, 8), platform::EOFException);
}

TEST(FiniteInputStreamTest, NegativeCountIsRefusedBeforeAnythingElse) {
    try {
        // Both arguments are wrong on purpose; the message shows that the count is checked before
        // the stream.
        io::FiniteInputStream in(nullptr, -1);
        FAIL() << "expected a refusal";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "count must be >= 0");
    }
}

}  // namespace
