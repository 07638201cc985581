/*
 * Runs the counting, joining and auto-closing input streams over small in-memory streams and
 * checks bytes, end of stream, closing and errors. ScriptedStream answers each read with a planned
 * byte count to provoke odd replies, while TrackingStream counts closes and can make them fail.
 * The one-byte read rules of BetterFilterInputStream are exercised through a CountingInputStream.
 * Several tests depend on call order, because reaching the end or closing changes what later calls
 * return.
 */
#include "io/AutoCloseInputStream.h"
#include "io/BetterFilterInputStream.h"
#include "io/CountingInputStream.h"
#include "io/JoiningInputStream.h"
#include "platform/Exception.h"

#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using streamtest::bytes;
using streamtest::readAll;
using streamtest::ScriptedStream;
using streamtest::TrackingStream;

namespace {

// Counts newline characters, so a last line without one isn't included.
int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(BetterFilterInputStreamTest, ZeroByteAnswerIsReportedAndRetried) {
    // The first read delivers nothing and the second one byte, so read() has to ask twice to
    // return x.
    auto inner = std::make_shared<ScriptedStream>(std::deque<int32_t>{0, 1});
    io::CountingInputStream in(inner, false);
    // Capturing covers just this one read, so a count of one line means that the single empty
    // answer was reported once.
    testing::internal::CaptureStderr();
    int32_t b = in.read();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b, 'x');
    EXPECT_EQ(countLines(err), 1);
    EXPECT_NE(err.find("returning 0 bytes"), std::string::npos);
    EXPECT_NE(err.find("in=" + io::BetterFilterInputStream::describe(*inner)), std::string::npos);
}

TEST(BetterFilterInputStreamTest, MoreThanOneByteForOneIsAnInvalidState) {
    // The stream claims two bytes for a one-byte request, which must not be passed off as valid
    // data.
    auto inner = std::make_shared<ScriptedStream>(std::deque<int32_t>{2});
    io::CountingInputStream in(inner, false);
    try {
        in.read();
        FAIL() << "expected an invalid-state error";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "> 1 response received on a 1 byte read: in=" +
                                             io::BetterFilterInputStream::describe(*inner));
    }
}

TEST(JoiningInputStreamTest, DeliversFirstThenSecond) {
    io::JoiningInputStream oneByOne(bytes("ab"), bytes("cd"));
    std::string got;
    for (int32_t b; (b = oneByOne.read()) != -1;) got.push_back(static_cast<char>(b));
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(oneByOne.read(), -1);

    io::JoiningInputStream chunks(bytes("ab"), bytes("cd"));
    uint8_t buf[10];
    // Ten bytes would fit, but a chunk ends where the first stream ends, so the caller gets 2 and
    // not 4.
    EXPECT_EQ(chunks.read(buf, 0, 10), 2);
    EXPECT_EQ(chunks.read(buf, 0, 10), 2);  // the switch happens inside this call
    EXPECT_EQ(std::string(buf, buf + 2), "cd");
    EXPECT_EQ(chunks.read(buf, 0, 10), -1);

    // An empty first stream must not be mistaken for the end of the whole.
    io::JoiningInputStream emptyFirst(bytes(""), bytes("cd"));
    EXPECT_EQ(readAll(emptyFirst), "cd");
}

TEST(JoiningInputStreamTest, SkipAndAvailableDoNotSwitch) {
    io::JoiningInputStream in(bytes("ab"), bytes("cd"));
    EXPECT_EQ(in.available(), 2);
    // Skipping stops at the end of the first stream: 2 of 5, then 0. Only the read below moves on,
    // and it returns the second stream's first byte.
    EXPECT_EQ(in.skip(5), 2);
    EXPECT_EQ(in.skip(5), 0);
    EXPECT_EQ(in.read(), 'c');
}

TEST(JoiningInputStreamTest, CloseClosesBothEvenWhenTheFirstFails) {
    auto first = std::make_shared<TrackingStream>("ab");
    auto second = std::make_shared<TrackingStream>("cd");
    io::JoiningInputStream in(first, second);
    in.close();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(second->closes, 1);

    first->failClose = true;
    // The first stream's error is raised only after the second has been closed as well, which its
    // count going from 1 to 2 shows.
    EXPECT_THROW(in.close(), platform::IOException);
    EXPECT_EQ(second->closes, 2);
}

TEST(JoiningInputStreamTest, RefusesMissingStreams) {
    EXPECT_THROW(io::JoiningInputStream(nullptr, bytes("cd")), platform::NullPointerException);
    EXPECT_THROW(io::JoiningInputStream(bytes("ab"), nullptr), platform::NullPointerException);
}

TEST(CountingInputStreamTest, CountsReadsAndOptionallySkips) {
    const std::string hundred(100, 'z');
    io::CountingInputStream reads(bytes(hundred), false);
    EXPECT_EQ(readAll(reads, 30).size(), 100u);
    // Adding the end marker to the total would give 99.
    EXPECT_EQ(reads.getCount(), 100);  // the final -1 does not lower it
    EXPECT_EQ(reads.read(), -1);
    EXPECT_EQ(reads.getCount(), 100);

    io::CountingInputStream withSkips(bytes(hundred), true);
    // Ten skipped bytes and one read byte make 11 when skips are counted.
    EXPECT_EQ(withSkips.skip(10), 10);
    EXPECT_EQ(withSkips.read(), 'z');
    EXPECT_EQ(withSkips.getCount(), 11);

    io::CountingInputStream withoutSkips(bytes(hundred), false);
    EXPECT_EQ(withoutSkips.skip(10), 10);
    EXPECT_EQ(withoutSkips.getCount(), 0);
}

TEST(AutoCloseInputStreamTest, ClosesTheInnerStreamOnceAtItsEnd) {
    auto inner = std::make_shared<TrackingStream>("abc");
    io::AutoCloseInputStream in(inner);
    EXPECT_EQ(readAll(in), "abc");
    EXPECT_EQ(inner->closes, 1);
    EXPECT_TRUE(in.isAutoClosed());
    // After the automatic close these calls answer as at the end of a stream, without an error and
    // without closing the inner stream again.
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.skip(5), 0);
    EXPECT_EQ(in.available(), 0);
    EXPECT_EQ(inner->closes, 1);

    in.close();  // already closed automatically: not again
    EXPECT_EQ(inner->closes, 1);
    try {
        // The explicit close changes the answer: the same read that returned -1 before now throws.
        in.read();
        FAIL() << "expected the closed error";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Stream closed");
    }
}

TEST(AutoCloseInputStreamTest, ManualCloseBeforeTheEndClosesTheInnerStream) {
    auto inner = std::make_shared<TrackingStream>("abc");
    io::AutoCloseInputStream in(inner);
    EXPECT_EQ(in.read(), 'a');
    in.close();
    EXPECT_EQ(inner->closes, 1);
    EXPECT_THROW(in.read(), platform::IOException);
}

TEST(AutoCloseInputStreamTest, ErrorOfTheAutomaticCloseIsRaisedByClose) {
    auto inner = std::make_shared<TrackingStream>("ab");
    inner->failClose = true;
    io::AutoCloseInputStream in(inner);
    EXPECT_EQ(readAll(in), "ab");  // the end itself is reported quietly
    EXPECT_TRUE(in.isAutoClosed());
    // Two rounds show that the stored error isn't used up by the first close.
    for (int i = 0; i < 2; ++i) {
        try {
            in.close();
            FAIL() << "expected the stored close error";
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "close failed");
        }
    }
}

}  // namespace
