/*
 * Runs one set of expectations against the plain and the synchronized range buffer, then lets a
 * reader race a writer on the synchronized one. A buffer covers a fixed window of absolute
 * positions, both ends included, and keeps marks for the written ones beside the bytes. Writing
 * stores bytes and marks them, while marks can also be set or cleared alone. Reading needs every
 * requested position marked, and a stream needs the whole window marked.
 */
#include "util/RangeBuffer.h"
#include "util/SynchronizedRangeBuffer.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using util::Range;
using util::RangeBuffer;
using util::RangeSet;
using util::SynchronizedRangeBuffer;

namespace {

// Returns the message of the expected exception type E; an exception of another type passes
// through. If nothing is thrown, it records a failure and returns a marker that matches no
// expected message.
template <typename E>
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a failure";
    return "<no failure>";
}

// Consecutive values make a misplaced byte visible: bytesFrom(40, 4) gives 40, 41, 42, 43.
std::vector<uint8_t> bytesFrom(uint8_t first, size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Every test runs on both kinds: the synchronised one must behave the same.
class RangeBufferTest : public ::testing::TestWithParam<bool> {
protected:
    // The old buffer is only borrowed, and null means starting empty.
    std::unique_ptr<RangeBuffer> make(const Range& range, const RangeBuffer* old = nullptr) {
        if (GetParam()) return std::make_unique<SynchronizedRangeBuffer>(old, range);
        return std::make_unique<RangeBuffer>(old, range);
    }
};

}  // namespace

TEST_P(RangeBufferTest, WriteThenReadWrittenStretchesOnly) {
    auto buf = make(Range(100, 199));
    auto data = bytesFrom(1, 10);
    buf->write(150, data.data(), 0, 10);
    EXPECT_TRUE(buf->isWritten(150, 159));
    // Position 150 is written but 149 is not, and a range counts only as a whole.
    EXPECT_FALSE(buf->isWritten(149, 150));

    // The bytes go to indexes 1 to 10. The 0xEE at either end shows that the read respects its
    // offset and length.
    std::vector<uint8_t> out(12, 0xEE);
    buf->read(150, out.data(), 1, 10);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 11), data);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[11], 0xEE);

    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->read(149, out.data(), 0, 2); }),
              "Range 149-150 not written yet");
    EXPECT_EQ(buf->toString(), "RangeBuffer:100-199:150-159");
}

TEST_P(RangeBufferTest, BoundsAreTheWindow) {
    auto buf = make(Range(100, 199));
    std::vector<uint8_t> data(10);
    struct Case {
        int64_t pos;
        int32_t len;
        bool ok;
    };
    // A range ends at pos + len - 1: 190 with 10 ends at 199 and fits, 100 with 101 ends at 200
    // and does not. For the two rows near INT64_MAX that sum would overflow, and they must be
    // refused all the same.
    const Case cases[] = {
        {195, 10, false}, {99, 1, false}, {190, 10, true}, {100, 100, true}, {100, 101, false},
        {INT64_MAX, 10, false}, {INT64_MAX - 5, 10, false},
    };
    std::vector<uint8_t> big(200);
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(buf->write(c.pos, big.data(), 0, c.len)) << c.pos;
            EXPECT_NO_THROW(buf->read(c.pos, big.data(), 0, c.len)) << c.pos;
        } else {
            EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->write(c.pos, big.data(), 0, c.len); }),
                      "RangeBuffer write expected to be in range 100-199")
                << c.pos;
            // The window is checked before the marks: the first rows run while nothing is written,
            // yet they get this message and not the "not written yet" one.
            EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->read(c.pos, big.data(), 0, c.len); }),
                      "RangeBuffer read expected to be in range 100-199")
                << c.pos;
        }
    }
    // The positions lie inside the window, so here the array offset and length are what is
    // refused, with a different exception type.
    EXPECT_THROW(buf->write(100, data.data(), -1, 2), platform::IndexOutOfBoundsException);
    EXPECT_THROW(buf->read(100, data.data(), 0, -2), platform::IndexOutOfBoundsException);
}

TEST_P(RangeBufferTest, EmptyWriteFailsAndMarksNothing) {
    auto buf = make(Range(100, 199));
    uint8_t b = 7;
    // An empty write at 150 would have to mark 150 to 149, which is no valid range. An empty read
    // needs no marks and succeeds even on an unwritten position.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->write(150, &b, 0, 0); }),
              "min cannot be greater than max");
    EXPECT_EQ(buf->getWritten(100, 199).toString(), "");
    EXPECT_NO_THROW(buf->read(150, &b, 0, 0));
}

TEST_P(RangeBufferTest, ClearKeepsBytes) {
    auto buf = make(Range(0, 9));
    auto data = bytesFrom(40, 4);
    buf->write(3, data.data(), 0, 4);
    // Removes the marks for 3 to 6 but leaves the bytes. Marking them again below, without a
    // write, makes 40 to 43 readable once more.
    buf->clear(3, 6);
    EXPECT_FALSE(buf->isWritten(3, 3));
    EXPECT_THROW(buf->read(3, data.data(), 0, 1), platform::IllegalArgumentException);
    buf->setWritten(3, 6);
    std::vector<uint8_t> out(4);
    buf->read(3, out.data(), 0, 4);
    EXPECT_EQ(out, data);
    EXPECT_THROW(buf->clear(5, 4), platform::IllegalArgumentException);
}

TEST_P(RangeBufferTest, FullExactlyWhenLastHoleIsWrittenInAnyOrder) {
    auto buf = make(Range(10, 19));
    auto data = bytesFrom(10, 10);
    // Fills 15-19, 10-11 and 13-14, which leaves position 12 as the last hole. The checks before
    // each write therefore still see an incomplete buffer.
    const int order[][2] = {{15, 5}, {10, 2}, {13, 2}, {12, 1}};
    for (const auto& [pos, len] : order) {
        EXPECT_FALSE(buf->isFull());
        EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->getInputStream(); }),
                  "RangeBuffer not filled, cannot provide stream");
        // The source offset pos - 10 puts data[k] at position 10 + k, so the finished stream must
        // equal data whatever the order of writes.
        buf->write(pos, data.data(), pos - 10, len);
    }
    EXPECT_TRUE(buf->isFull());
    auto in = buf->getInputStream();
    std::vector<uint8_t> out(11);
    // Asks for one byte more than the window holds and gets 10, so the stream ends with the
    // window.
    EXPECT_EQ(in->read(out.data(), 0, 11), 10);
    out.resize(10);
    EXPECT_EQ(out, data);
}

TEST_P(RangeBufferTest, MarksOutsideTheWindowDoNotMakeItFull) {
    // As many positions marked as the window is long, two of them outside it.
    auto buf = make(Range(10, 19));
    // Marks ten positions, but 20 and 21 lie outside and 10 and 11 are missing. Comparing the
    // number of marks with the window's length would wrongly report a full buffer.
    buf->setWritten(12, 21);
    EXPECT_FALSE(buf->isFull());
    EXPECT_THROW(buf->getInputStream(), platform::IllegalArgumentException);
    buf->setWritten(10, 11);
    EXPECT_TRUE(buf->isFull());
}

TEST_P(RangeBufferTest, GetWrittenIntersects) {
    auto buf = make(Range(0, 99));
    buf->setWritten(10, 19);
    buf->setWritten(30, 39);
    // The query cuts 10-19 down to 15-19 and 30-39 down to 30-34.
    EXPECT_EQ(buf->getWritten(15, 34).toString(), "15-19,30-34");
    EXPECT_EQ(buf->getWritten(20, 29).toString(), "");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { buf->getWritten(5, 4); }),
              "min cannot be greater than max");
}

TEST_P(RangeBufferTest, CopyKeepsEveryByteAtItsPosition) {
    auto old = make(Range(100, 109));
    auto data = bytesFrom(1, 4);
    old->write(104, data.data(), 0, 4);
    // Nonzero bytes outside the marks travel too, at their positions.
    old->getNioBuf()[0] = 0x55;

    // The new window starts ten positions earlier, so the byte for position 100 moves from index 0
    // to index 10. Marks are absolute and stay 104-107.
    auto copy = make(Range(90, 129), old.get());
    EXPECT_EQ(copy->toString(), "RangeBuffer:90-129:104-107");
    std::vector<uint8_t> out(4);
    copy->read(104, out.data(), 0, 4);
    EXPECT_EQ(out, data);
    EXPECT_EQ(copy->getNioBuf()[100 - 90], 0x55);
    EXPECT_EQ(copy->getNioBuf()[0], 0);
    EXPECT_FALSE(copy->isWritten(90, 90));

    // The copy is independent of the old buffer.
    uint8_t b = 9;
    old->write(100, &b, 0, 1);
    EXPECT_FALSE(copy->isWritten(100, 100));
}

TEST_P(RangeBufferTest, CopyRefusesWindowsThatDoNotContainTheOld) {
    auto old = make(Range(100, 109));
    // The size is compared first: 100-108 has nine positions against ten. The next window has
    // twenty and passes that check, but it misses position 100.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { make(Range(100, 108), old.get()); }),
              "Cannot construct a copy smaller than existing object");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { make(Range(101, 120), old.get()); }),
              "Range 101-120 does not contain 100-109");
    EXPECT_NO_THROW(make(Range(100, 109), old.get()));
    EXPECT_NO_THROW(make(Range(0, 9), nullptr));
}

TEST_P(RangeBufferTest, ConstructorChecksInOrder) {
    struct Case {
        Range range;
        std::string message;
    };
    // Range(-5, true) is negative as well as infinite and gets the infinite message, so that check
    // comes first. The range 0-2147483647 has 2147483648 positions, one more than a 32-bit signed
    // integer can hold.
    const Case cases[] = {
        {Range(-5, true), "Infinite range is not allowed by RangeBuffer"},
        {Range(true, true), "Infinite range is not allowed by RangeBuffer"},
        {Range(true, 10), "Negative range is not allowed by RangeBuffer"},
        {Range(-1, 10), "Negative range is not allowed by RangeBuffer"},
        {Range(0, 2147483647), "Range 0-2147483647 is too large. Must fit inside an integer"},
        {Range(5, INT64_MAX), "Range 5-9223372036854775807 is too large. Must fit inside an integer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { make(c.range); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RangeBufferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synchronized" : "Plain"; });

TEST(SynchronizedRangeBufferTest, ReadersNeverSeeMarkedBytesBeforeTheyAreCopied) {
    constexpr int64_t SIZE = 1 << 16;
    constexpr int32_t CHUNK = 512;
    SynchronizedRangeBuffer buf(Range(0, SIZE - 1));
    std::atomic<bool> done{false};
    std::atomic<int64_t> bad{0};
    std::thread reader([&] {
        std::vector<uint8_t> out(CHUNK);
        while (!done.load()) {
            for (int64_t pos = 0; pos < SIZE; pos += CHUNK) {
                // Reading an unmarked chunk would throw and end the thread. Nothing clears marks
                // here, so a chunk seen as written stays readable.
                if (!buf.isWritten(pos, pos + CHUNK - 1)) continue;
                buf.read(pos, out.data(), 0, CHUNK);
                for (int32_t i = 0; i < CHUNK; ++i)
                    if (out[static_cast<size_t>(i)] != static_cast<uint8_t>((pos + i) % 251 + 1)) ++bad;
            }
        }
    });
    std::vector<uint8_t> chunk(CHUNK);
    for (int64_t pos = 0; pos < SIZE; pos += CHUNK) {
        // The values run from 1 to 251 and are never zero, so a byte still at its initial zero
        // counts as bad. Since 512 is not a multiple of 251, neighbouring chunks differ as well.
        for (int32_t i = 0; i < CHUNK; ++i) chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((pos + i) % 251 + 1);
        buf.write(pos, chunk.data(), 0, CHUNK);
    }
    // Ends the reader's sweeps; the join then makes its final count available and keeps it from
    // outliving buf.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(buf.isFull());
}
