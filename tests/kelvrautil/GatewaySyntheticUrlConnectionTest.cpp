// Gateway answers turned into the responses of a gateway source: ranges cut
// from the first bytes, error answers, and the one fetch per source.

#include "kelvrautil/GatewaySyntheticUrlConnection.h"

#include "net/HttpHeadersImpl.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "util/Base32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kelvrautil::GatewaySyntheticUrlConnection;

namespace {

const char* const SOURCE = "urn:uuid:0b5c9a47-1f04-4c3e-9d51-6f0d8f2e7a10";

// A gateway source URL; its handler is never asked here.
platform::URL sourceUrl() {
    // Static, so the URLs made here share one handler. The URL needs it because the handler, not a
    // built-in protocol, opens connections for this scheme.
    static const auto handler =
        std::make_shared<GatewaySyntheticUrlConnection::GatewayStreamHandler>("http://127.0.0.1:1/", "http://x/");
    return platform::URL(SOURCE, handler);
}

// Byte i is i * 7 modulo 256. The 100 values are all different, so a body cut at the wrong offset
// cannot pass for the right one.
std::vector<uint8_t> firstBytes() {
    std::vector<uint8_t> b(100);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Every code but 200 gets the reason "Not Found", the 500 used below included; the message
// expected there holds only the code.
std::shared_ptr<net::HttpHeadersImpl> answer(int32_t code, std::vector<std::pair<std::string, std::string>> lines) {
    auto h = std::make_shared<net::HttpHeadersImpl>(code, std::string(code == 200 ? "OK" : "Not Found"), std::nullopt);
    for (auto& [name, value] : lines) h->addHeader(name, value);
    return h;
}

// Reads until a negative count marks the end. A read of 0 bytes adds nothing and the loop goes on.
std::vector<uint8_t> body(platform::InputStream& in) {
    std::vector<uint8_t> out;
    uint8_t buf[256];
    for (int32_t n; (n = in.read(buf, 0, 256)) >= 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

std::string header(GatewaySyntheticUrlConnection& c, const char* name) {
    return c.getHeaderField(std::string(name)).value_or("<none>");
}

TEST(GatewaySyntheticUrlConnectionTest, RangesAreCutFromTheFirstBytes) {
    const std::vector<uint8_t> first = firstBytes();
    // The file is said to be 1000 bytes long, while only bytes 0-99 are at hand. The cases below
    // differ in how the asked range lies against these two limits.
    const auto ok = answer(200, {{"Content-Length", "1000"}, {"X-First-Bytes", util::Base32::encode(first)}});
    struct Case {
        const char* name;
        const char* method;
        const char* range;  // nullptr: none
        int32_t code;
        // The field other is the expected Retry-After, set only where the bytes exist but are not
        // at hand.
        std::string length, contentRange, available, other;
        size_t from, to;  // body = first[from, to)
    };
    // A range that starts inside the first 100 bytes is shortened to them, so 0-499 gives 0-99.
    // From 500 on the file has bytes but the answer does not, hence 503; from 2000 on the file
    // itself has ended, hence 416. The suffix of 950 starts at 1000 - 950 = 50 and is cut at 99,
    // leaving 50 bytes. Two ranges are answered like no range.
    const std::vector<Case> cases = {
        {"inside", "GET", "bytes=0-499", 206, "100", "bytes 0-99/1000", "bytes 0-99", "<none>", 0, 100},
        {"a middle part", "GET", "bytes=10-19", 206, "10", "bytes 10-19/1000", "bytes 0-99", "<none>", 10, 20},
        {"one byte", "GET", "bytes=5-5", 206, "1", "bytes 5-5/1000", "bytes 0-99", "<none>", 5, 6},
        {"past the first bytes", "GET", "bytes=500-", 503, "0", "<none>", "bytes 0-99", "0", 0, 0},
        {"past the end", "GET", "bytes=2000-2100", 416, "0", "bytes */1000", "bytes 0-99", "<none>", 0, 0},
        {"head", "HEAD", "bytes=0-9", 200, "1000", "<none>", "bytes 0-99", "<none>", 0, 0},
        {"no range", "GET", nullptr, 206, "100", "bytes 0-99/1000", "bytes 0-99", "<none>", 0, 100},
        {"two ranges", "GET", "bytes=0-9,20-29", 206, "100", "bytes 0-99/1000", "bytes 0-99", "<none>", 0, 100},
        {"suffix", "GET", "bytes=-950", 206, "50", "bytes 50-99/1000", "bytes 0-99", "<none>", 50, 100},
    };
    for (const Case& c : cases) {
        // A new connection for each case, because method and Range are set before connect() and
        // the answer is built from them. The gateway answer itself is shared by the cases.
        GatewaySyntheticUrlConnection conn(sourceUrl(), ok);
        conn.setRequestMethod(c.method);
        if (c.range) conn.setRequestProperty("Range", c.range);
        conn.connect();
        EXPECT_EQ(conn.getResponseCode(), c.code) << c.name;
        EXPECT_EQ(header(conn, "Content-Length"), c.length) << c.name;
        EXPECT_EQ(header(conn, "Content-Range"), c.contentRange) << c.name;
        EXPECT_EQ(header(conn, "X-Available-Ranges"), c.available) << c.name;
        EXPECT_EQ(header(conn, "Retry-After"), c.other) << c.name;
        // Error codes are left out here because asking for their stream throws, as the error test
        // below shows.
        if (c.code < 400) {
            auto in = conn.getInputStream();
            EXPECT_EQ(body(*in), std::vector<uint8_t>(first.begin() + c.from, first.begin() + c.to)) << c.name;
        }
    }
}

// The first bytes are served as the file's own, so a value that is not
// Base32 (Base64 text, a damaged value) gives no first bytes and a warning,
// never bytes made up from it.
TEST(GatewaySyntheticUrlConnectionTest, FirstBytesThatAreNotBase32AreRefused) {
    struct Case {
        std::string value;
        std::string first;  // empty: refused
    };
    // Case, outer spaces and trailing padding are accepted. "Zm9vYmFy" is "foobar" in Base64 and
    // holds a 9, which Base32 lacks. A space or "=" in the middle is refused, and so is a length
    // of nine: one character past a full group of eight carries 5 bits, too few for a byte.
    const std::vector<Case> cases = {
        {"MZXW6YTBOI", "foobar"},
        {"mzxw6ytboi", "foobar"},
        {"MZXW6===", "foo"},
        {"  MZXW6YTBOI ", "foobar"},
        {"Zm9vYmFy", ""},
        {"MZXW6YTB OI", ""},
        {"MZXW6YTBO", ""},
        {"MZXW6=YTBOI", ""},
        {"!!!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Set up before the connection exists, so a warning logged at any point of its life is
        // captured.
        testsupport::LogCapture warnings("com.ravazivadazizod.kelvrautil.GatewaySyntheticUrlConnection");
        GatewaySyntheticUrlConnection conn(sourceUrl(),
                                           answer(200, {{"Content-Length", "1000"}, {"X-First-Bytes", c.value}}));
        conn.setRequestProperty("Range", "bytes=0-99");
        conn.connect();
        if (c.first.empty()) {
            // A refused value leaves a known size of 1000 but no bytes to serve, which is the same
            // 503 as a range past the first bytes.
            EXPECT_EQ(conn.getResponseCode(), 503);
            EXPECT_EQ(header(conn, "X-Available-Ranges"), "<none>");
            // The warning is expected to quote the value without outer spaces. Only leading ones
            // are cut here, which is enough as no refused value in the table begins or ends with a
            // space.
            const std::string trimmed = c.value.substr(c.value.find_first_not_of(' '));
            EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Unable to parse X-First-Bytes: " + trimmed});
        } else {
            EXPECT_EQ(conn.getResponseCode(), 206);
            // The last position is one below the size: "foobar" has 6 bytes and gives "bytes 0-5".
            // The branch runs only for non-empty text, so the subtraction cannot wrap.
            EXPECT_EQ(header(conn, "X-Available-Ranges"), "bytes 0-" + std::to_string(c.first.size() - 1));
            const auto got = body(*conn.getInputStream());
            EXPECT_EQ(std::string(got.begin(), got.end()), c.first);
            EXPECT_TRUE(warnings.lines().empty());
        }
    }
}

TEST(GatewaySyntheticUrlConnectionTest, ErrorAnswersAndBadRequests) {
    {
        // The gateway's 404 is passed on as the source's own code, with an empty body, and asking
        // for the stream throws the file-not-found type, not a general I/O error.
        GatewaySyntheticUrlConnection conn(sourceUrl(), answer(404, {{"X-Available-Ranges", "bytes 0-9"}}));
        conn.connect();
        EXPECT_EQ(conn.getResponseCode(), 404);
        EXPECT_EQ(header(conn, "Content-Length"), "0");
        EXPECT_THROW(conn.getInputStream(), platform::FileNotFoundException);
    }
    {
        // connect() is not called first: getInputStream has to connect by itself before it can
        // report the code.
        GatewaySyntheticUrlConnection conn(sourceUrl(), answer(500, {}));
        try {
            conn.getInputStream();
            FAIL();
        } catch (const platform::IOException& e) {
            EXPECT_EQ(std::string(e.what()), "Server returned HTTP response code: 500 for URL: " + std::string(SOURCE));
        }
    }
    {
        // An unreadable Range is answered as if none was asked.
        GatewaySyntheticUrlConnection conn(
            sourceUrl(), answer(200, {{"Content-Length", "3"}, {"X-First-Bytes", util::Base32::encode(
                                                                                           std::vector<uint8_t>{1, 2, 3})}}));
        // The first bytes cover the whole 3-byte file, so the answer is a plain 200 and not the
        // 206 given when only a part is at hand. The parse failure is still visible in a header.
        conn.setRequestProperty("Range", "bytes=x-y");
        conn.connect();
        EXPECT_EQ(conn.getResponseCode(), 200);
        EXPECT_NE(header(conn, "X-Range-Parse-Error"), "<none>");
        EXPECT_EQ(body(*conn.getInputStream()), (std::vector<uint8_t>{1, 2, 3}));
    }
    {
        // An empty file needs no X-First-Bytes: all of its bytes are known, so it is a 200 with an
        // empty body, not a 503.
        GatewaySyntheticUrlConnection conn(sourceUrl(), answer(200, {{"Content-Length", "0"}}));
        conn.connect();
        EXPECT_EQ(conn.getResponseCode(), 200);
        EXPECT_TRUE(body(*conn.getInputStream()).empty());
    }
    {
        // The method is accepted when it is set and refused on connecting.
        GatewaySyntheticUrlConnection conn(sourceUrl(), answer(200, {}));
        conn.setRequestMethod("POST");
        EXPECT_THROW(conn.connect(), platform::IOException);
    }
}

// The name-to-locations services and the content names a good answer gives
// reach the download's listeners whatever the range asked: a source without
// inline bytes answers every GET with the 503, and its services would
// otherwise never be asked nor its names linked to the file.
// The gateway's own error answers keep only what the other errors keep.
TEST(GatewaySyntheticUrlConnectionTest, SyntheticErrorsKeepTheServicesOfAGoodAnswer) {
    // The name X-URI-RES appears twice, so keeping only one value per name would fail the
    // comparison.
    const std::vector<std::pair<std::string, std::string>> services = {
        {"X-URI-RES", "http://127.0.0.2:1/n2l; N2Ls"},
        {"X-URI-RES", "http://127.0.0.3:1/i2l; I2Ls"},
        {"X-Content-URN", "urn:sha1:PLSTHIPQQ2PTZJ3MVWGAAERIRHYOVN2O"}};
    // The list grows in steps and each answer takes a copy at its step, so noBytes has to be made
    // before X-First-Bytes is appended.
    auto lines = services;
    lines.emplace_back("Content-Length", "1000");
    const auto noBytes = answer(200, lines);
    lines.emplace_back("X-First-Bytes", util::Base32::encode(firstBytes()));
    const auto someBytes = answer(200, lines);
    struct Case {
        const char* name;
        std::shared_ptr<net::HttpHeadersImpl> answer;
        const char* range;
        int32_t code;
        bool keeps;
    };
    // The 404 carries the same service lines as the good answers. That none of them is kept
    // therefore depends on the code, not on missing input.
    const std::vector<Case> cases = {
        {"no inline bytes", noBytes, "bytes=0-99", 503, true},
        {"past the inline bytes", someBytes, "bytes=500-", 503, true},
        {"past the end", someBytes, "bytes=2000-2100", 416, true},
        {"inside", someBytes, "bytes=0-9", 206, true},
        {"the gateway's 404", answer(404, services), "bytes=0-9", 404, false},
    };
    for (const Case& c : cases) {
        GatewaySyntheticUrlConnection conn(sourceUrl(), c.answer);
        conn.setRequestProperty("Range", c.range);
        conn.connect();
        EXPECT_EQ(conn.getResponseCode(), c.code) << c.name;
        std::vector<std::string> kept;
        // Asking for the names in this order gives the values in the order of services, so the two
        // lists can be compared directly. A null result, for a name that is absent, is skipped.
        for (const char* name : {"X-URI-RES", "X-Content-URN"}) {
            auto values = conn.getResponse()->headers(name);
            while (values && values->hasNext()) kept.push_back(values->next());
        }
        std::vector<std::string> expected;
        if (c.keeps)
            for (const auto& line : services) expected.push_back(line.second);
        EXPECT_EQ(kept, expected) << c.name;
    }
}

TEST(GatewaySyntheticUrlConnectionTest, TheGatewayIsAskedAboutTheAuthorityAsItStands) {
    using Handler = GatewaySyntheticUrlConnection::GatewayStreamHandler;
    // The authority URL is appended unescaped, with its query. The fragment "#2" goes, as
    // fragments are not part of a request.
    EXPECT_EQ(Handler::gatewayRequestUrl("http://127.0.0.1:1/gw/", "http://a.example/x?y=1&z#2"),
              "http://127.0.0.1:1/gw/http://a.example/x?y=1&z");
    // Bytes that may not stand in a request line are escaped one by one: the space becomes %20,
    // the control byte %01, and the two bytes of the UTF-8 letter %C3%A9.
    EXPECT_EQ(Handler::gatewayRequestUrl("http://127.0.0.1:1/gw/", "http://a.example/a b\x01\xC3\xA9"),
              "http://127.0.0.1:1/gw/http://a.example/a%20b%01%C3%A9");
    // The joined text is a file URL, which is refused, so a gateway prefix cannot lead to local
    // files.
    EXPECT_THROW(Handler::gatewayRequestUrl("file:///etc/", "passwd"), platform::MalformedURLException);

    testsupport::TestOrigin gateway;
    // The test server sends this text as the content of its own response. The gateway's answer
    // about the file is thus a complete HTTP head inside a body, to be parsed a second time.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-First-Bytes: " +
                             util::Base32::encode(firstBytes()) + "\r\n\r\n";
    gateway.putContent("/gw/http://127.0.0.2/file", text);
    // The "#2" is given here but absent from the path registered above; the fetch finds its
    // content only if the fragment was dropped.
    auto handler = std::make_shared<Handler>(gateway.url("/gw/"), "http://127.0.0.2/file#2");
    const platform::URL source(SOURCE, handler);
    // Each turn opens a new connection through the URL, so what is shared between the turns has to
    // live in the handler.
    for (int i = 0; i < 3; ++i) {
        auto conn = std::dynamic_pointer_cast<GatewaySyntheticUrlConnection>(source.openConnection());
        ASSERT_TRUE(conn);
        conn->setRequestProperty("Range", "bytes=0-9");
        conn->connect();
        EXPECT_EQ(conn->getResponseCode(), 206);
        EXPECT_EQ(body(*conn->getInputStream()).size(), 10u);
    }
    // The 200 answer is kept: one fetch for three connections.
    EXPECT_EQ(gateway.requests().size(), 1u);
}

}  // namespace

namespace {

// Crafted answers and Range values: every body lies within the first bytes
// and the asked range, and nothing fails but with an I/O failure.
TEST(GatewaySyntheticUrlConnectionTest, CraftedAnswersAndRangesKeepTheBodyInBounds) {
    // Combined with the lists below this gives 8 * 4 * 12 * 2 = 768 requests. The sizes include
    // none at all, a negative one, one too large for 64 bits, and a total of "*" in Content-Range.
    const std::vector<std::string> sizes = {"", "Content-Length: 0", "Content-Length: 5", "Content-Length: 1000",
                                            "Content-Length: -7", "Content-Length: 99999999999999999999",
                                            "Content-Range: bytes 0-9/*", "Content-Range: bytes 0-9/50"};
    // Besides no bytes and the usual 100, one value is not Base32 and one is 16 characters, which
    // decode to 10 bytes.
    const std::vector<std::string> firsts = {"", util::Base32::encode(firstBytes()), "!!!", "AAAAAAAAAAAAAAAA"};
    // Covers reversed, empty, multiple and unreadable ranges, a suffix longer than the file, a
    // foreign unit, and a start at the largest int64, where adding one would overflow.
    const std::vector<std::string> ranges = {"",           "bytes=0-0",  "bytes=-1",   "bytes=0-",
                                             "bytes=5-2",  "bytes=-0",   "bytes=999-", "bytes=-99999999999999",
                                             "bytes=1-2,4-5", "bytes=x",  "bytes=9223372036854775807-",
                                             "items=0-1"};
    for (const std::string& s : sizes) {
        for (const std::string& f : firsts) {
            for (const std::string& r : ranges) {
                for (const char* method : {"GET", "HEAD"}) {
                    std::vector<std::pair<std::string, std::string>> lines;
                    // Splits "Name: value" at the first colon and skips the colon and the space
                    // after it.
                    if (!s.empty()) lines.emplace_back(s.substr(0, s.find(':')), s.substr(s.find(':') + 2));
                    if (!f.empty()) lines.emplace_back("X-First-Bytes", f);
                    GatewaySyntheticUrlConnection conn(sourceUrl(), answer(200, lines));
                    conn.setRequestMethod(method);
                    if (!r.empty()) conn.setRequestProperty("Range", r);
                    const std::string what = s + " | " + f + " | " + r + " | " + method;
                    // An I/O exception is an accepted result, whether from connecting or from the
                    // stream. Any other type escapes the handler and fails the test.
                    try {
                        conn.connect();
                        auto in = conn.getInputStream();
                        const auto b = body(*in);
                        // The decoded length is an upper bound only; a range may make the body
                        // shorter.
                        EXPECT_LE(b.size(), util::Base32::decode(f).size()) << what;
                        if (std::string(method) == "HEAD") {
                            EXPECT_TRUE(b.empty()) << what;
                        }
                        const auto length = conn.getHeaderField(std::string("Content-Length"));
                        // A partial answer has to announce exactly the number of bytes it
                        // delivers. Other codes are left out, since a HEAD answer states the
                        // file's length without sending a body.
                        if (conn.getResponseCode() == 206 && length) {
                            EXPECT_EQ(std::to_string(b.size()), *length) << what;
                        }
                    } catch (const platform::IOException&) {
                    }
                }
            }
        }
    }
}

}  // namespace
