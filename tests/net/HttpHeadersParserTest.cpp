/*
 * Checks the conversions between header text and byte ranges, file sizes, delays and dates. The
 * static functions are tested with tables: request text to a range set, a range resolved against a
 * file size, and ranges back to header text. The remaining tests wrap a header set in a parser and
 * query it, where the status code and request method decide which headers count. Throughout,
 * negative positions count from the end of a file, with -1 as the last byte, and an open end
 * prints as "-)".
 */
#include "net/HttpHeadersParser.h"

#include "HeaderTestSupport.h"
#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using headertest::failureOf;
using net::HttpHeadersImpl;
using net::HttpHeadersParser;
using util::Range;
using util::RangeSet;

namespace {

// The set's text form: "0-999", "-500--1", "9500-)".
std::string ranges(const std::optional<std::string>& value) {
    return HttpHeadersParser::parseRangeRequest(value).toString();
}

// Builds the response a parser is given. The method is left absent unless a row sets it, and the
// message is a fixed x that the expected results do not depend on.
std::shared_ptr<HttpHeadersImpl> response(int32_t code, std::initializer_list<std::pair<const char*, const char*>> pairs,
                                          std::optional<std::string> method = std::nullopt) {
    auto headers = std::make_shared<HttpHeadersImpl>(code, "x", method);
    for (const auto& [name, value] : pairs) headers->addHeader(name, value);
    return headers;
}

// Makes an absent range visible as "none", so that tables can hold absent and present results in
// one string column.
std::string show(const std::optional<Range>& range) { return range ? range->toString() : "none"; }

}  // namespace

TEST(HttpHeadersParserTest, RangeRequestsTable) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // A missing or blank value gives an empty set, not an error. Ranges that touch or overlap are
    // merged whatever their order: 0-0, 2-2 and 1-1 become 0-2. A leading minus asks for a number
    // of bytes at the end, so -500 is stored as -500 to -1. The last rows sit at the limits of a
    // signed 64-bit position.
    const Case cases[] = {
        {std::nullopt, ""},
        {" \t ", ""},
        {"bytes=0-499,500-999", "0-999"},
        {"bytes=500-999,0-99", "0-99,500-999"},
        {"bytes=-500", "-500--1"},
        {"bytes=9500-", "9500-)"},
        {"bytes= 7", "7"},
        {"  bytes=1-2 , 4 ,  10-  ", "1-2,4,10-)"},
        {"bytes=-500,-200", "-500--1"},
        {"bytes=0-0,2-2,1-1", "0-2"},
        {"bytes:5-6", "5-6"},  // the character after "bytes" is not checked
        {"xbytes=5", "5"},
        {"bytes=9223372036854775807", "9223372036854775807"},
        {"bytes=9223372036854775807-", "9223372036854775807-)"},
        {"bytes=-9223372036854775808", "-9223372036854775808--1"},
        {"bytes=0-9223372036854775807", "0-9223372036854775807"},
    };
    for (const auto& c : cases) EXPECT_EQ(ranges(c.value), c.expected) << c.value.value_or("<none>");
}

TEST(HttpHeadersParserTest, MalformedRangeRequestsTable) {
    struct Case {
        std::string value;
        std::string message;
        int32_t offset;
    };
    const std::string minMax = "Unparsable range: min cannot be greater than max";
    const std::string straddle = "Unparsable range: Negative range must end at negative position";
    // The offset points to the start of the failing piece, not to the failing character. In
    // "bytes=1-2,-000" the prefix takes 6 characters and "1-2," takes 4, hence 10. A blank after
    // the comma belongs to the piece, so "bytes=-5, 0-" reports 9. Without the word bytes the
    // offset is -1.
    const Case cases[] = {
        {"items=0-1", "Couldn't find 'bytes' :items=0-1", -1},
        {"  Bytes=0-1 ", "Couldn't find 'bytes' :Bytes=0-1", -1},
        {"bytes=-0", "Negative zero range is undefined", 6},
        {"bytes=1-2,-000", "Negative zero range is undefined", 10},
        {"bytes=5-3", minMax, 6},
        {"bytes=1-2-3", "Range has too many dashes", 6},
        {"bytes=--5", "Range has too many dashes", 6},
        {"bytes=1-2,", "Unparsable range: For input string: \"\"", 10},
        {"bytes=", "Unparsable range: For input string: \"\"", 6},
        {"bytes", "Unparsable range: For input string: \"\"", 5},
        {"bytes=,1", "Unparsable range: For input string: \"\"", 6},
        {"bytes=a", "Unparsable range: For input string: \"a\"", 6},
        {"bytes=1 2", "Unparsable range: For input string: \"1 2\"", 6},
        {"bytes=+5", "Unparsable range: For input string: \"+5\"", 6},
        {"bytes=0-+5", "Unparsable range: For input string: \"+5\"", 6},
        {"bytes=-", "Unparsable range: For input string: \"-\"", 6},
        {"bytes=- 5", "Unparsable range: For input string: \"- 5\"", 6},
        {"bytes=-x", "Unparsable range: For input string: \"-x\"", 6},
        {"bytes=1 -2", "Unparsable range: For input string: \"1 \"", 6},
        {"bytes=9223372036854775808", "Unparsable range: For input string: \"9223372036854775808\"", 6},
        {"bytes=-9223372036854775809", "Unparsable range: For input string: \"-9223372036854775809\"", 6},
        {"bytes=0-99999999999999999999", "Unparsable range: For input string: \"99999999999999999999\"", 6},
        // A suffix range merged into a range from byte 0 cannot be resolved
        // against any file size: refused here rather than later.
        {"bytes=-5,0-10", straddle, 9},
        {"bytes=0-10,-5", straddle, 11},
        {"bytes=-1,0", straddle, 9},
        {"bytes=-5, 0-", straddle, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        try {
            HttpHeadersParser::parseRangeRequest(c.value);
            // Reached only if parsing succeeds, which would otherwise let the row pass without a
            // check.
            ADD_FAILURE() << "expected a parse failure";
        } catch (const platform::ParseException& e) {
            EXPECT_EQ(e.getMessage(), c.message);
            EXPECT_EQ(e.getErrorOffset(), c.offset);
        }
    }
}

TEST(HttpHeadersParserTest, ApplyFileSizeTable) {
    struct Case {
        Range range;
        int64_t size;
        std::string expected;
    };
    // Size -1 means unknown and leaves the range as it is; size 0 leaves nothing to deliver.
    // Negative positions have the size added: -20 to -5 of 100 bytes is 80 to 95. Of 5 bytes it is
    // -15 to 0, cut to byte 0, and of 4 bytes it ends before the file starts. The rows with
    // INT64_MAX show that the sums and the cut to size - 1 do not overflow.
    const Case cases[] = {
        {Range(-500, -1), 10000, "9500-9999"},
        {Range(-500, -1), 300, "0-299"},
        {Range(9500, true), 10000, "9500-9999"},
        {Range(9500, true), 9000, "none"},
        {Range(9500, true), 9501, "9500"},
        {Range(0, 99), 50, "0-49"},
        {Range(0, 99), 100, "0-99"},
        {Range(0, 99), -1, "0-99"},
        {Range(-5, -1), -1, "-5--1"},
        {Range(0, 99), 0, "none"},
        {Range(-5, -1), 0, "none"},
        {Range(100, 200), 100, "none"},
        {Range(-20, -5), 100, "80-95"},
        {Range(-20, -5), 4, "none"},
        {Range(-20, -5), 5, "0"},
        {Range(true, int64_t{-1}), 10, "0-9"},
        {Range(true, int64_t{-3}), 10, "0-7"},
        {Range(INT64_MIN, -1), INT64_MAX, "0-9223372036854775806"},
        {Range(INT64_MAX, INT64_MAX), INT64_MAX, "none"},
        {Range(0, INT64_MAX), INT64_MAX, "0-9223372036854775806"},
        {Range(-1, -1), INT64_MAX, "9223372036854775806"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(HttpHeadersParser::applyFileSize(c.range, c.size)), c.expected)
            << c.range.toString() << " size " << c.size;
    }
    // These ranges begin before zero, or have no beginning, and end at zero or later or not at
    // all. They mix counting from the end with counting from the start and are refused even though
    // the size is known.
    for (const Range& bad : {Range(-5, 10), Range(-5, true), Range(true, true), Range(true, int64_t{0})}) {
        EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { HttpHeadersParser::applyFileSize(bad, 100); }),
                  "Negative range must end at negative position")
            << bad.toString();
    }
}

TEST(HttpHeadersParserTest, ParsedRequestsResolveAgainstTheFileSize) {
    // Joins the two steps: -500 and 9500- are different requests, but for a file of 10000 bytes
    // both mean 9500 to 9999.
    const RangeSet set = HttpHeadersParser::parseRangeRequest("bytes=-500");
    EXPECT_EQ(show(HttpHeadersParser::applyFileSize(set.getFirst(), 10000)), "9500-9999");
    const RangeSet open = HttpHeadersParser::parseRangeRequest("bytes=9500-");
    EXPECT_EQ(show(HttpHeadersParser::applyFileSize(open.getFirst(), 10000)), "9500-9999");
}

TEST(HttpHeadersParserTest, RangesBackToHeaderForm) {
    struct Case {
        Range range;
        std::string expected;
    };
    // An unbounded start with end -1 covers the whole file and is written "0-". A single byte
    // keeps both ends, as 7-7, although the range's own text form shortens it to 7.
    const Case cases[] = {
        {Range(true, int64_t{-1}), "0-"},
        {Range(100, true), "100-"},
        {Range(100, 199), "100-199"},
        {Range(-500, -1), "-500"},
        {Range(7, 7), "7-7"},
        // The flag decides, whatever end value the range carries with it.
        {Range(9223372036854775552, 9223372036854775600, false, true), "9223372036854775552-"},
    };
    for (const auto& c : cases) {
        // The buffer starts with content so that the check shows appending, not overwriting. The
        // returned reference must be the same buffer.
        std::string buffer = "x";
        EXPECT_EQ(&HttpHeadersParser::toRawRangeField(c.range, buffer), &buffer);
        EXPECT_EQ(buffer, "x" + c.expected);
    }
    // Header syntax can ask for the last n bytes but cannot leave out a tail, so a range such as
    // -20 to -5 has no written form.
    for (const Range& bad : {Range(-20, -5), Range(-1, 5), Range(true, true), Range(true, int64_t{-2})}) {
        std::string buffer;
        EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { HttpHeadersParser::toRawRangeField(bad, buffer); }),
                  "Negative range must end at position -1");
    }

    RangeSet set;
    // An empty set gives just the prefix. It is not rejected, so a caller has to check for
    // emptiness itself.
    EXPECT_EQ(HttpHeadersParser::toScheduledRangesField(set), "bytes=");
    // Added out of order, the ranges are written in ascending order and stay separate because
    // there are gaps between them.
    set.add(Range(500, 999));
    set.add(Range(0, 99));
    set.add(Range(2000, true));
    EXPECT_EQ(HttpHeadersParser::toScheduledRangesField(set), "bytes=0-99,500-999,2000-");
}

TEST(HttpHeadersParserTest, FileSizeTable) {
    struct Case {
        std::shared_ptr<HttpHeadersImpl> headers;
        int64_t expected;
    };
    // The status selects the source: Content-Length for 200, the part after the slash in
    // Content-Range for 206 and 416, and -1 for the other codes here. A 206 with only a
    // Content-Length gives -1, since that length describes the part sent and not the file. With
    // two spellings the last value, 77, counts. Signs, letters, an asterisk and overflowing
    // numbers all give -1.
    const Case cases[] = {
        {response(200, {{"Content-Length", "1234"}}), 1234},
        {response(200, {{"Content-Length", "1"}, {"content-length", "77"}}), 77},
        {response(200, {}), -1},
        {response(200, {{"Content-Length", "abc"}}), -1},
        {response(200, {{"Content-Length", "-5"}}), -1},
        {response(200, {{"Content-Length", "+5"}}), -1},
        {response(200, {{"Content-Length", "99999999999999999999"}}), -1},
        {response(200, {{"Content-Length", "9223372036854775807"}}), INT64_MAX},
        {response(206, {{"Content-Range", "bytes 0-99/1000"}}), 1000},
        {response(206, {{"Content-Range", "bytes 0-99/ 1000 "}}), 1000},
        {response(206, {{"Content-Range", "bytes 0-99/*"}}), -1},
        {response(206, {{"Content-Range", "bytes 0-99"}}), -1},
        {response(206, {{"Content-Range", "bytes 0-99/-4"}}), -1},
        {response(206, {{"Content-Length", "100"}}), -1},
        {response(416, {{"Content-Range", "bytes */5000"}}), 5000},
        {response(304, {{"Content-Length", "5"}}), -1},
        {response(-1, {{"Content-Length", "5"}}), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpHeadersParser(c.headers).getFileSize(), c.expected) << c.headers->toString();
}

TEST(HttpHeadersParserTest, ContentRangeTable) {
    struct Case {
        std::shared_ptr<HttpHeadersImpl> headers;
        std::string expected;
    };
    // Malformed, negative or open Content-Range values give no range for a 206. A 200 uses a valid
    // Content-Range first and otherwise falls back to its length, so 1000 gives 0-999. Length 0
    // has no bytes and gives none, while a missing or unusable length gives an open range from 0.
    // HEAD gives none, and the method is compared with case, so "head" does not count.
    const Case cases[] = {
        {response(206, {{"Content-Range", "bytes 0-99/1000"}}), "0-99"},
        {response(206, {{"Content-Range", "bytes  5-5 /*"}}), "5"},
        {response(206, {{"Content-Range", "bytes x-y/1000"}}), "none"},
        {response(206, {{"Content-Range", "bytes */1000"}}), "none"},
        {response(206, {{"Content-Range", "0-99/1000"}}), "none"},
        {response(206, {{"Content-Range", "bytes 0-99"}}), "none"},
        {response(206, {{"Content-Range", "bytes"}}), "none"},
        {response(206, {{"Content-Range", "bytes/"}}), "none"},
        {response(206, {{"Content-Range", "bytes 9-3/10"}}), "none"},
        {response(206, {{"Content-Range", "bytes -5--1/10"}}), "none"},
        {response(206, {{"Content-Range", "bytes 5-)/10"}}), "none"},
        {response(206, {{"Content-Range", "bytes (-5/10"}}), "none"},
        {response(206, {}), "none"},
        {response(200, {{"Content-Length", "0"}}), "none"},
        {response(200, {}), "0-)"},
        {response(200, {{"Content-Length", "bad"}}), "0-)"},
        {response(200, {{"Content-Length", "-7"}}), "0-)"},
        {response(200, {{"Content-Length", "1000"}}), "0-999"},
        {response(200, {{"Content-Range", "bytes 10-19/1000"}, {"Content-Length", "10"}}), "10-19"},
        {response(200, {{"Content-Range", "junk"}, {"Content-Length", "10"}}), "0-9"},
        {response(200, {{"Content-Length", "1000"}}, "HEAD"), "none"},
        {response(206, {{"Content-Range", "bytes 0-99/1000"}}, "HEAD"), "none"},
        {response(206, {{"Content-Range", "bytes 0-99/1000"}}, "head"), "0-99"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(HttpHeadersParser(c.headers).getContentRange()), c.expected) << c.headers->toString();
}

TEST(HttpHeadersParserTest, RetryAfterTable) {
    constexpr int64_t now = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        std::optional<std::string> value;
        int64_t expected;
    };
    // Numbers are seconds and are returned as milliseconds; dates are returned as the distance
    // from now, negative once past. Multiplication saturates: 9223372036854775 seconds still fits,
    // one more gives INT64_MAX. A number too long for 64 bits is not read as a number at all and
    // gives -1, like other unreadable text. Blanks are not trimmed.
    const Case cases[] = {
        {"120", 120000},
        {"0", 0},
        {"+3", 3000},
        {"-2", -2000},
        {"Sun, 06 Nov 1994 08:50:37 GMT", 60000},
        {"Sun, 06 Nov 1994 08:48:37 GMT", -60000},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60000},
        {"soon", -1},
        {"", -1},
        {" 120", -1},
        {"12 0", -1},
        {"9223372036854775", 9223372036854775000},
        {"9223372036854776", INT64_MAX},
        {"-9223372036854776", INT64_MIN},
        {"99999999999999999999", -1},
        {std::nullopt, -1},
    };
    for (const auto& c : cases) {
        auto headers = std::make_shared<HttpHeadersImpl>();
        if (c.value) headers->addHeader("Retry-After", *c.value);
        // The injected clock returns a fixed time, which makes the date rows exact: 08:50:37 minus
        // 08:49:37 is 60000.
        EXPECT_EQ(HttpHeadersParser(headers, [] { return now; }).getRetryAfter(), c.expected)
            << c.value.value_or("<none>");
    }
}

TEST(HttpHeadersParserTest, RetryAfterDateFollowsTheRealClockByDefault) {
    auto headers = std::make_shared<HttpHeadersImpl>();
    headers->addHeader("Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT");
    // The date lies about 253 trillion milliseconds after 1970. Subtracting a present-day clock
    // leaves far more than the bound, so no exact time is needed.
    EXPECT_GT(HttpHeadersParser(headers).getRetryAfter(), int64_t{200000000000000});
}

TEST(HttpHeadersParserTest, LastModifiedAndContentMd5) {
    // Content-MD5 appears in two spellings so that the check below can show which one counts.
    auto headers = response(200, {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                  {"Content-MD5", "a"},
                                  {"content-md5", "Q2hlY2sgSW50ZWdyaXR5IQ=="}});
    HttpHeadersParser parser(headers);
    EXPECT_EQ(parser.getLastModified(), 784111777000);
    // The last value wins over the spelling asked for, and it is returned as the header's text
    // without being decoded.
    EXPECT_EQ(parser.getContentMd5(), "Q2hlY2sgSW50ZWdyaXR5IQ==");

    HttpHeadersParser none(response(200, {}));
    // A missing date gives -1 and a missing checksum gives no value.
    EXPECT_EQ(none.getLastModified(), -1);
    EXPECT_EQ(none.getContentMd5(), std::nullopt);
    HttpHeadersParser bad(response(200, {{"Last-Modified", "never"}}));
    // An unreadable Last-Modified throws, unlike an unreadable Retry-After, which gives -1.
    EXPECT_THROW(bad.getLastModified(), platform::IllegalArgumentException);
    // A null header set is refused on construction, so the getters need not deal with it.
    EXPECT_THROW(HttpHeadersParser(nullptr), platform::NullPointerException);
}
