// The single-source header verifier: only the authority, and the size and
// Last-Modified date of its first sized response, are admitted.

#include "kelvra/verifier/SingleSourceHeaderVerifier.h"

#include "net/EndToEndHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using kelvra::verifier::SingleSourceHeaderVerifier;

namespace {

// Status text and method are the same for each answer, so only the code and the header lines can
// change the verdict.
net::EndToEndHeaders response(int32_t code, std::vector<std::pair<std::string, std::string>> lines) {
    net::EndToEndHeaders h(code, std::string("OK"), std::string("GET"));
    for (auto& [name, value] : lines) h.addHeader(name, value);
    return h;
}

// Two readable dates one day apart, so a refusal of the second comes from the difference and not
// from its form.
const char* const DATE_A = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const DATE_B = "Mon, 07 Nov 1994 08:49:37 GMT";

TEST(SingleSourceHeaderVerifierTest, LearnsSizeAndDateFromTheFirstSizedResponseAndEnforcesBoth) {
    const platform::URL authority("http://127.0.0.1:1/tree");
    const platform::URL mirror("http://127.0.0.2:1/tree");
    SingleSourceHeaderVerifier v(authority);
    // Holds the URL by reference, so the URLs must be declared before the steps and outlive them.
    struct Step {
        const platform::URL& url;
        net::EndToEndHeaders headers;
        bool accepted;
        int64_t size;
    };
    // The order matters, since all steps share one verifier. The third teaches 1000 and the first
    // date; after it another date, a missing date and a total of 999 are each refused. The last
    // step shows that refusals leave what was learned in place. For a 206 the size is the total
    // after the slash, not the ten bytes sent.
    const std::vector<Step> steps = {
        // Any other URL is refused, also before the size is known.
        {mirror, response(200, {{"Content-Length", "1000"}, {"Last-Modified", DATE_A}}), false, -1},
        // A total of "*" teaches nothing and is accepted while unknown.
        {authority, response(206, {{"Content-Range", "bytes 0-9/*"}}), true, -1},
        {authority, response(200, {{"Content-Length", "1000"}, {"Last-Modified", DATE_A}}), true, 1000},
        {authority, response(206, {{"Content-Range", "bytes 0-9/1000"}, {"Last-Modified", DATE_A}}), true, 1000},
        {authority, response(206, {{"Content-Range", "bytes 0-9/1000"}, {"Last-Modified", DATE_B}}), false, 1000},
        {authority, response(206, {{"Content-Range", "bytes 0-9/1000"}}), false, 1000},
        {authority, response(206, {{"Content-Range", "bytes 0-9/999"}, {"Last-Modified", DATE_A}}), false, 1000},
        {authority,
         response(200, {{"Content-Length", "1000"}, {"Last-Modified", DATE_A}}), true, 1000},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(v.verifyHeaders(steps[i].url, steps[i].headers), steps[i].accepted) << i;
        // Checked after refusals too: a total of 999 must not replace the learned 1000.
        EXPECT_EQ(v.getFileSize(), steps[i].size) << i;
    }
    // A fragment does not make it another URL: the authority is still recognised.
    EXPECT_TRUE(v.verifyHeaders(platform::URL("http://127.0.0.1:1/tree#frag"),
                                response(200, {{"Content-Length", "1000"}, {"Last-Modified", DATE_A}})));
    EXPECT_FALSE(v.getContentHashName());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It leaves the printed form of the date open, and the closing bracket is checked separately.
    EXPECT_EQ(v.toString().rfind("SingleSourceHeaderVerifier[authority=http://127.0.0.1:1/tree,fileSize=1000,"
                                 "lastModified=",
                                 0),
              0u);
    EXPECT_EQ(v.toString().back(), ']');
}

TEST(SingleSourceHeaderVerifierTest, ASizeWithoutADateIsEnforcedButNotVouchedFor) {
    const platform::URL authority("http://127.0.0.1:1/tree");
    SingleSourceHeaderVerifier v(authority);
    // A 304 states no size and teaches nothing.
    EXPECT_TRUE(v.verifyHeaders(authority, response(304, {{"Last-Modified", DATE_A}})));
    // The date of the 304 is not kept either: if it were, the dateless answer that follows would
    // be refused, as in the first test.
    EXPECT_EQ(v.getFileSize(), -1);
    EXPECT_TRUE(v.verifyHeaders(authority, response(200, {{"Content-Length", "1000"}})));
    EXPECT_EQ(v.getFileSize(), -1);
    // The first sized answer had no date, so there is none to compare with. This later date is not
    // adopted: the size is still reported as -1 at the end.
    EXPECT_TRUE(v.verifyHeaders(authority, response(200, {{"Content-Length", "1000"}, {"Last-Modified", DATE_B}})));
    // Shows that 1000 is remembered although getFileSize reports -1, since 1001 is refused.
    EXPECT_FALSE(v.verifyHeaders(authority, response(200, {{"Content-Length", "1001"}})));
    EXPECT_EQ(v.getFileSize(), -1);
}

// A Last-Modified text that is no date counts as none, on the first answer
// and on later ones.
TEST(SingleSourceHeaderVerifierTest, AnUnreadableDateIsNoDate) {
    const platform::URL authority("http://127.0.0.1:1/tree");
    SingleSourceHeaderVerifier v(authority);
    EXPECT_TRUE(v.verifyHeaders(authority, response(200, {{"Content-Length", "1000"}, {"Last-Modified", "~8:12"}})));
    EXPECT_EQ(v.getFileSize(), -1);
    // The two unreadable texts differ and the answer is still accepted, so they are not compared
    // as text.
    EXPECT_TRUE(v.verifyHeaders(authority, response(206, {{"Content-Range", "bytes 0-9/1000"}, {"Last-Modified", "x"}})));
}

// Covers both sides of the lower bound: -2 throws, while -1 (unknown) and 0 (an empty file) are
// valid. The exception is caught by hand because its message is compared as well.
TEST(SingleSourceHeaderVerifierTest, SizeBelowMinusOneIsRefused) {
    const platform::URL authority("http://127.0.0.1:1/tree");
    try {
        SingleSourceHeaderVerifier v(authority, -2);
        FAIL() << "constructed with -2";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The file size must be >= -1.");
    }
    EXPECT_EQ(SingleSourceHeaderVerifier(authority, -1).getFileSize(), -1);
    EXPECT_NO_THROW(SingleSourceHeaderVerifier(authority, 0));
}

}  // namespace
