/*
 * Checks the line-based wire form of a lease request in both directions: the base, then the
 * duration, then one line per resource. Small helpers write to and read from memory, and the
 * reading cases are repeated through a stream that delivers single bytes. The refusal tests
 * compare exact messages, for malformed input on reading and for values that would break the line
 * structure on construction.
 */
#include "mesh/LeaseRequest.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mesh::LeaseRequest;

std::string written(const LeaseRequest& request) {
    platform::ByteArrayOutputStream out;
    request.writeExternal(out);
    return out.toString();
}

LeaseRequest read(std::string_view bytes) {
    platform::ByteArrayInputStream in(bytes);
    LeaseRequest request;
    request.readExternal(in);
    return request;
}

// Hands out its bytes a few at a time, so that a CR LF can straddle reads.
class TrickleInputStream : public platform::InputStream {
public:
    explicit TrickleInputStream(std::string bytes) : bytes_(std::move(bytes)) {}
    // Gives at most one byte per call whatever len asks for, and -1 once the bytes are used up.
    // With "B\r\n7" the CR and the LF therefore arrive in separate reads.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (pos_ == bytes_.size()) return -1;
        const size_t n = std::min<size_t>({static_cast<size_t>(len), 1, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf + off);
        pos_ += n;
        return static_cast<int32_t>(n);
    }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

TEST(LeaseRequestTest, WireForm) {
    EXPECT_EQ(written(LeaseRequest(std::nullopt, 0, {})), "null\r\n0\r\n");
    EXPECT_EQ(written(LeaseRequest("B", 3600000, {"R1", "R2"})), "B\r\n3600000\r\nR1\r\nR2\r\n");
    EXPECT_EQ(written(LeaseRequest("B", INT64_MIN, {})), "B\r\n-9223372036854775808\r\n");
    // One "?" per character outside US-ASCII, not per UTF-8 byte.
    EXPECT_EQ(written(LeaseRequest("h\xc3\xa9", -1, {"\xe2\x82\xac" "x", "\xf0\x9f\x98\x80"})),
              "h?\r\n-1\r\n?x\r\n?\r\n");

    const LeaseRequest none = read("null\r\n0\r\n");
    // A missing base does not survive the round trip: it is written as the word "null" and comes
    // back as that text, not as an empty optional.
    EXPECT_EQ(none.getN2rBase(), std::optional<std::string>("null"));
    EXPECT_EQ(none.getRequestedDuration(), 0);
    EXPECT_TRUE(none.getResources().empty());

    const LeaseRequest request("http://10.0.0.2:8081/", 3600000, {"urn:a", "urn:b", "http://h/x"});
    EXPECT_EQ(read(written(request)), request);
}

TEST(LeaseRequestTest, ReadingTrimsResourcesAndStopsAtAnEmptyLine) {
    struct Case {
        std::string bytes;
        std::string base;
        int64_t duration;
        std::set<std::string> resources;
    };
    // In the first row the empty line ends the list, so R2 is ignored. In the third, both R1 lines
    // are equal after trimming and merge in the set, and the line of blanks ends the list before
    // R3. In the last row an empty first line is an empty base, since the stop rule applies to
    // resources only.
    const Case cases[] = {
        {"B\r\n-5\r\n  R1 \r\n\r\nR2\r\n", "B", -5, {"R1"}},
        // LF, CR and CR LF all end lines; a last line needs no end.
        {"B\n7\rR1\r\nR2", "B", 7, {"R1", "R2"}},
        {"B\n7\n\tR1\n R1\nR2\n \t \nR3\n", "B", 7, {"R1", "R2"}},
        // The base is not trimmed; bytes above 7F read as U+FFFD.
        {" B \r\n+12\r\n", " B ", 12, {}},
        {"\xff\r\n9223372036854775807\r\nr\xe9\r\n", "\xef\xbf\xbd", INT64_MAX, {"r\xef\xbf\xbd"}},
        {"\r\n0", "", 0, {}},
    };
    for (const Case& c : cases) {
        const LeaseRequest request = read(c.bytes);
        EXPECT_EQ(request.getN2rBase(), std::optional(c.base)) << c.bytes;
        EXPECT_EQ(request.getRequestedDuration(), c.duration) << c.bytes;
        EXPECT_EQ(request.getResources(), c.resources) << c.bytes;

        // The same bytes must give the same request when a read ends between CR and LF. If the LF
        // were then taken for a line of its own, "B\r\n-5" would seem to have an empty duration
        // line and be refused.
        TrickleInputStream in(c.bytes);
        LeaseRequest trickled;
        trickled.readExternal(in);
        EXPECT_EQ(trickled, request) << c.bytes;
    }
}

TEST(LeaseRequestTest, MalformedRequestsAreRefused) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    // "B" and "B\r\n" both lack the duration, because a line end at the end of input does not
    // start another line; "B\r\n\r\n" has one, but it is empty. Unlike resources, the duration is
    // not trimmed, so " 5" is refused. The last two rows are one past each end of the 64-bit
    // range.
    const Case cases[] = {
        {"", "Premature end of LeaseRequest: n2rBase line missing."},
        {"B", "Premature end of LeaseRequest: duration line missing."},
        {"B\r\n", "Premature end of LeaseRequest: duration line missing."},
        {"B\r\n 5\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n5 \r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n-\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n+-5\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n0x10\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n9223372036854775808\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
        {"B\r\n-9223372036854775809\r\n", "Corrupt LeaseRequest: duration line non-numeric."},
    };
    for (const Case& c : cases) {
        // The request starts with values that differ from the input. In most rows the base "B" is
        // readable before the duration fails, so storing fields as they are read would show up in
        // the comparison below.
        LeaseRequest request("kept", 1, {"r"});
        platform::ByteArrayInputStream in(c.bytes);
        try {
            request.readExternal(in);
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.bytes;
        }
        // A failed read leaves the request as it was.
        EXPECT_EQ(request, LeaseRequest("kept", 1, {"r"}));
    }
}

// Every value is one line of the wire form: a line break would smuggle in
// another field or resource, and a blank resource would end the list for
// the reader, losing the ones after it.
TEST(LeaseRequestTest, ValuesThatAreNotOneLineAreRefused) {
    struct Case {
        std::optional<std::string> base;
        std::set<std::string> resources;
        const char* message;
    };
    // The messages show CR and LF as escapes, while a tab stays as it is. One bad resource is
    // enough to refuse the whole set, even beside a good one.
    const Case cases[] = {
        {"http://h/\r\n0", {}, "A LeaseRequest's n2rBase must not contain CR or LF: http://h/\\r\\n0"},
        {"B\n", {}, "A LeaseRequest's n2rBase must not contain CR or LF: B\\n"},
        {"B", {"urn:a", "http://h/uuid/1\r\nhttp://victim/uuid/2"},
         "A LeaseRequest's resource must be one line that is not blank: \"http://h/uuid/1\\r\\nhttp://victim/uuid/2\""},
        {"B", {"r\r"}, "A LeaseRequest's resource must be one line that is not blank: \"r\\r\""},
        {"B", {"", "urn:a"}, "A LeaseRequest's resource must be one line that is not blank: \"\""},
        {std::nullopt, {" \t"}, "A LeaseRequest's resource must be one line that is not blank: \" \t\""},
    };
    for (const Case& c : cases) {
        try {
            LeaseRequest request(c.base, 1, c.resources);
            ADD_FAILURE() << "accepted " << request.toString();
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Spaces around a resource are allowed, although the reader trims them, so this one would come
    // back as "urn:a".
    EXPECT_TRUE(LeaseRequest::isWritableResource(" urn:a "));
    EXPECT_FALSE(LeaseRequest::isWritableResource("urn:a\n"));
    // What was written reads back as it was.
    const LeaseRequest request("", 5, {"urn:a", "http://h/uuid/1"});
    EXPECT_EQ(read(written(request)), request);
}

TEST(LeaseRequestTest, TextForm) {
    // A missing base prints like the text "null"; the two cannot be told apart in this form.
    EXPECT_EQ(LeaseRequest(std::nullopt, 0, {}).toString(), "LeaseRequest[n2rBase=null,duration=0,resources=[]]");
    EXPECT_EQ(LeaseRequest("B", 60000, {"R1", "R2"}).toString(),
              "LeaseRequest[n2rBase=B,duration=60000,resources=[R1, R2]]");
}

}  // namespace
