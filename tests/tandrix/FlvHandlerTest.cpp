#include "tandrix/FlvHandler.h"

#include "PageServiceFixture.h"
#include "flv/FlvException.h"
#include "platform/ByteArrayInputStream.h"
#include "support/FlvFiles.h"
#include "support/TestText.h"
#include "tandrix/ServicesHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using pagetest::Answer;
using tandrix::FlvHandler;
using testsupport::FlvFile;
using testsupport::flmIndex;

namespace {

// A file of 1000000 bytes whose header and metadata take 1200 bytes, and
// its index: positions at 1200 (0 ms), 400000 (7500 ms), 800000 (15000 ms),
// 900000 (17000 ms); 20000 ms long.
struct Video {
    std::string file;
    std::string index;
    Video() {
        FlvFile f;
        // The 9 header bytes and the 15 bytes framing the tag leave 1176 for the metadata: 9 + 15
        // + 1176 = 1200.
        f.meta(std::string(1200 - 9 - 15, 'm')).fillTo(1000000);
        file = f.bytes();
        index = flmIndex(20000, 1200, {{1200, 0}, {400000, 7500}, {800000, 15000}, {900000, 17000}}, file.size());
    }
};

class FlvHandlerTest : public pagetest::PageServiceFixture {
protected:
    void SetUp() override {
        PageServiceFixture::SetUp();
        origin.putContent("/cached/v.flv", video.file, "video/x-flv");
        origin.putContent("/cached/v.flm", video.index);
        startServer({std::make_shared<tandrix::ServicesHandler>(context, params, "resource:/static/crossdomain.xml")});
    }
    std::string services(const std::string& path) const {
        return "http://services." + pagetest::makerDomain() + path;
    }
    // Kind and value follow the path's first word without a separator: "ms=15000" gives
    // /flvseekms=15000/ and then the file's full URL.
    std::string seek(const std::string& kindAndValue, const std::string& path = "/cached/v.flv") const {
        return services("/flvseek" + kindAndValue + "/" + origin.url(path));
    }
    std::vector<std::string> originPaths() const {
        std::vector<std::string> out;
        for (const auto& r : origin.requests()) out.push_back(r.path);
        return out;
    }
    // Reads the whole file through the cache, so that it lies complete in
    // the cache's file.
    void cacheWhole(const std::string& path, const std::string& file) {
        auto whole = durovoveziz::DurovoVezizConnection::createUrl(context, origin.url(path)).openConnection();
        auto in = whole->getInputStream();
        std::string got;
        uint8_t buf[65536];
        // Has to run until the end of the stream; stopping earlier could leave only part of the
        // file in the cache.
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) >= 0;) got.append(reinterpret_cast<char*>(buf), n);
        in->close();
        // Comparing inside ASSERT_TRUE keeps a failure from printing a megabyte of content.
        ASSERT_TRUE(got == file) << got.size() << " bytes";
    }
    // A seek of the file at path, with the player's Range line if any, and
    // the answer it must get.
    struct SeekCase {
        std::string kindAndValue;
        std::string range;
        int status;
        std::string body;
    };
    // The expected length comes from the expected body. Without a content type that header is not
    // checked.
    void expectSeeks(const std::string& path, const std::vector<SeekCase>& cases, const char* contentType = nullptr) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.kindAndValue + " " + c.range);
            // The range is sent as a raw header line, so a case that has one must end it with its
            // own CRLF.
            Answer a = ask("GET", seek(c.kindAndValue, path), c.range);
            EXPECT_EQ(a.status, c.status);
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
            if (contentType) {
                EXPECT_EQ(a.header("Content-Type"), contentType);
            }
            EXPECT_TRUE(a.body == c.body) << a.body.size() << " bytes";
        }
    }
    bool originSaw(const std::string& path) const {
        for (const auto& r : origin.requests())
            if (r.path == path) return true;
        return false;
    }

    Video video;
};

}  // namespace

TEST_F(FlvHandlerTest, ServesThePreambleAndTheFileFromTheSeekPoint) {
    const std::string preamble = video.file.substr(0, 1200);
    // These credentials are meant for the services host; the loop below checks that no request to
    // the origin carries them, neither for the index nor for the file.
    Answer a = ask("GET", seek("ms=15000"), "Cookie: services=secret\r\nAuthorization: Basic c2VjcmV0\r\n");
    EXPECT_EQ(a.status, 200);
    // 1200 bytes of preamble plus 1000000 - 800000 from the seek point.
    EXPECT_EQ(a.header("Content-Length"), "201200");
    EXPECT_EQ(a.header("Content-Type"), "video/x-flv");
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_TRUE(a.body == preamble + video.file.substr(800000)) << a.body.size() << " bytes";
    for (const auto& r : origin.requests()) {
        EXPECT_FALSE(r.header("Cookie")) << r.target;
        EXPECT_FALSE(r.header("Authorization")) << r.target;
    }

    // The body starts at the nearest index point, before or after the one asked for: 500000 is
    // 100000 from the point at 400000 and 300000 from the one at 800000. A percentage is taken of
    // the 20000 ms duration.
    struct Case {
        std::string kindAndValue;
        int64_t from;
    } cases[] = {
        {"pct=50", 400000},    // 10000 ms: 2500 from 7500, 5000 from 15000
        {"pct=37.5", 400000},  // 7500 ms
        {"pos=500000", 400000},
        {"pos=850000", 900000},  // a tie goes to the later point
        {"ms=16000.9", 900000},  // floor 16000: 1000 from 17000, 1000 from 15000
        {"ms=99999999999999999999999999", 900000},  // past every timestamp: the last point
    };
    for (const auto& c : cases) {
        Answer r = ask("GET", seek(c.kindAndValue));
        EXPECT_EQ(r.status, 200) << c.kindAndValue;
        // For a start at 400000 this is 1200 + 600000 = 601200.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(1200 + 1000000 - c.from)) << c.kindAndValue;
        EXPECT_TRUE(r.body == preamble + video.file.substr(c.from)) << c.kindAndValue;
    }
}

TEST_F(FlvHandlerTest, TheCacheIsAskedForTheBodyWhileTheFileIsStillOpening) {
    // The direct read of the file is held until the cache has asked for the
    // body from the seek point: the two are under way together.
    struct Witness {
        std::mutex mutex;
        std::condition_variable cv;
        bool ranged = false;
        bool heldInVain = false;
    };
    // Shared and captured by value, because the handler stays with the fixture's origin after this
    // test's locals are gone.
    auto w = std::make_shared<Witness>();
    origin.putContent("/cached/side.flv", video.file, "video/x-flv");
    origin.putContent("/cached/side.flm", video.index);
    origin.setHandler("/cached/side.flv", [w](const testsupport::OriginRequest& r) {
        std::unique_lock<std::mutex> hold(w->mutex);
        // Only the cache's request for the body has a Range; the direct read for the preamble has
        // none, which tells the two apart.
        if (r.header("Range")) {
            // The waiting read gives up the mutex while it waits, so this branch can enter. If the
            // ranged request comes first, the predicate is already true and nothing waits.
            w->ranged = true;
            w->cv.notify_all();
        } else if (!w->cv.wait_for(hold, std::chrono::seconds(60), [&] { return w->ranged; })) {
            // A handler that finished the direct read before asking the cache would end up here
            // after a minute and fail the test instead of hanging it.
            w->heldInVain = true;
        }
        // An empty reply lets the origin answer with the content stored above.
        return std::optional<testsupport::OriginReply>();
    });
    Answer a = ask("GET", seek("ms=15000", "/cached/side.flv"));
    EXPECT_FALSE(w->heldInVain);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "video/x-flv");
    EXPECT_TRUE(a.body == video.file.substr(0, 1200) + video.file.substr(800000)) << a.body.size() << " bytes";
}

TEST_F(FlvHandlerTest, ASeekToTheStartServesTheWholeFileWithoutTheIndex) {
    for (const char* kindAndValue : {"ms=0", "pct=0.0"}) {
        // Cleared in each round, so that the index check covers this request alone.
        origin.clearLog();
        Answer a = ask("GET", seek(kindAndValue));
        EXPECT_EQ(a.status, 200);
        // No preamble is put in front, since the file already begins with it; otherwise this would
        // be 1001200.
        EXPECT_EQ(a.header("Content-Length"), "1000000");
        EXPECT_TRUE(a.body == video.file) << kindAndValue;
        EXPECT_FALSE(originSaw("/cached/v.flm")) << kindAndValue;
    }
}

TEST_F(FlvHandlerTest, CanSeekAsksOnlyTheIndex) {
    Answer yes = ask("GET", services("/flvcanseek/" + origin.url("/cached/v.flv")));
    EXPECT_EQ(yes.body, "canSeek=true\r\n");
    // Twelve characters and the CRLF.
    EXPECT_EQ(yes.header("Content-Length"), "14");
    EXPECT_EQ(yes.header("Content-Type"), "text/plain");
    // The exact list shows that the video itself was not requested.
    EXPECT_EQ(originPaths(), std::vector<std::string>{"/cached/v.flm"});

    // The upper-case suffix is not replaced but extended, so the index is looked for at
    // other.FLV.flm. None exists there: the query says false, and a seek redirects the player to
    // the plain file.
    origin.putContent("/cached/other.FLV", video.file);
    EXPECT_EQ(ask("GET", services("/flvcanseek/" + origin.url("/cached/other.FLV"))).body, "canSeek=false\r\n");
    EXPECT_TRUE(originSaw("/cached/other.FLV.flm"));
    Answer redirect = ask("GET", seek("ms=15000", "/cached/other.FLV"));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("Location"), origin.url("/cached/other.FLV"));
}

TEST_F(FlvHandlerTest, ThePlayersRangeCountsFromTheSeekPoint) {
    // The player's offset is added to the seek point: 800000 + 1000 = 801000. The preamble is left
    // out, as the player asks for a later part.
    Answer a = ask("GET", seek("ms=15000"), "Range: bytes=1000-\r\n");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(1000000 - 801000));
    EXPECT_EQ(a.header("Content-Range"), std::nullopt);
    EXPECT_TRUE(a.body == video.file.substr(801000));

    // A start that is not a plain position would seek backwards.
    for (const char* range : {"bytes=-500", "bytes=abc", "items=1-2"}) {
        // A suffix range, a start that is no number and a unit other than bytes all get the same
        // refusal.
        Answer bad = ask("GET", seek("ms=15000"), std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(bad.status, 400) << range;
        EXPECT_EQ(bad.reason, "Invalid Range header") << range;
    }
    // This start is only 807 below the largest signed 64-bit value, so adding 800000 would
    // overflow. It must be reported as past the end and not wrap to a valid position.
    Answer beyond = ask("GET", seek("ms=15000"), "Range: bytes=9223372036854775000-\r\n");
    EXPECT_EQ(beyond.reason, "Seek position larger than the file size");
}

TEST_F(FlvHandlerTest, AFileWhollyInTheCacheIsServedFromItsCachedCopy) {
    auto resource = testsupport::OriginResource::of(video.file, "video/x-flv");
    // The lifetime keeps the copy fresh during the test, so the cache has no reason to revalidate
    // it.
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/cached/kept.flv", resource);
    origin.putContent("/cached/kept.flm", video.index);
    ASSERT_NO_FATAL_FAILURE(cacheWhole("/cached/kept.flv", video.file));
    // Every seek now is a hit on the complete copy.
    origin.clearLog();
    const std::string preamble = video.file.substr(0, 1200);
    // The range from 199999 leaves one byte: 800000 + 199999 = 999999, the last position of the
    // file.
    expectSeeks("/cached/kept.flv", {
        {"ms=15000", "", 200, preamble + video.file.substr(800000)},
        {"pos=850000", "", 200, preamble + video.file.substr(900000)},
        {"ms=15000", "Range: bytes=1000-\r\n", 206, video.file.substr(801000)},
        {"ms=15000", "Range: bytes=199999-\r\n", 206, video.file.substr(999999)},
        {"ms=0", "", 200, video.file},
    }, "video/x-flv");
    // The origin saw only the preamble's direct reads: no range and no
    // revalidation from the cache.
    for (const auto& r : origin.requests()) {
        // A Range here would mean the cache fetched the body again; the two conditional headers
        // would mean it asked whether its copy was still current.
        EXPECT_FALSE(r.header("Range")) << r.target;
        EXPECT_FALSE(r.header("If-Modified-Since")) << r.target;
        EXPECT_FALSE(r.header("If-None-Match")) << r.target;
    }
}

TEST_F(FlvHandlerTest, ABodyFromTheCachedCopyLongerThanItsLeadArrivesWhole) {
    // The body leaves the cache's file in two sends, the first connection
    // closed between them: the bytes on both sides of the cut, and the
    // length, are those of the file.
    FlvFile f;
    f.meta(std::string(1200 - 9 - 15, 'm')).fillTo(3000000);
    const std::string file = f.bytes();
    auto resource = testsupport::OriginResource::of(file, "video/x-flv");
    resource.headers = {{"Cache-Control", "max-age=3600"}};
    origin.put("/cached/long.flv", resource);
    origin.putContent("/cached/long.flm",
                      flmIndex(60000, 1200, {{1200, 0}, {800000, 15000}, {2900000, 58000}}, file.size()));
    ASSERT_NO_FATAL_FAILURE(cacheWhole("/cached/long.flv", file));
    const std::string preamble = file.substr(0, 1200);
    // Taken from the handler's own constant, so the cases follow if it changes. It must not exceed
    // 2200000, the bytes behind the 800000 seek point, or the unsigned subtraction for the third
    // case's range start would wrap.
    const auto lead = static_cast<size_t>(FlvHandler::FIRST_CONNECTION_CLOSE_AFTER);
    expectSeeks("/cached/long.flv", {
        {"ms=15000", "", 200, preamble + file.substr(800000)},
        {"ms=15000", "Range: bytes=1000-\r\n", 206, file.substr(801000)},
        // Exactly the lead after the preamble, then nothing more to send.
        {"ms=15000", "Range: bytes=" + std::to_string(file.size() - 800000 - lead) + "-\r\n", 206,
         file.substr(file.size() - lead)},
        {"ms=58000", "", 200, preamble + file.substr(2900000)},
        {"ms=0", "", 200, file},
    });
}

TEST_F(FlvHandlerTest, RequestsThatCannotBeServed) {
    origin.putContent("/cached/far.flv", video.file);
    // The only index point lies at 2000000, twice the file's size.
    origin.putContent("/cached/far.flm", flmIndex(20000, 1200, {{2000000, 15000}}));
    origin.putContent("/cached/big.flv", video.file);
    origin.putContent("/cached/big.flm", flmIndex(20000, 0x7FFFFFFF, {{800000, 15000}}));
    origin.put("/cached/chunked.flv", testsupport::OriginResource::of(video.file));
    // Same content as usual, but chunked framing carries no Content-Length, and without it the
    // handler cannot work out the length of its answer.
    origin.setHandler("/cached/chunked.flv", [this](const testsupport::OriginRequest& r) {
        auto reply = testsupport::TestOrigin::replyFor(r, testsupport::OriginResource::of(video.file));
        reply.framing = testsupport::OriginReply::Framing::Chunked;
        return std::optional<testsupport::OriginReply>(reply);
    });
    origin.putContent("/cached/chunked.flm", video.index);
    // The index is valid, so the request gets as far as reading the preamble and fails on the
    // content.
    origin.putContent("/cached/notflv.flv", std::string(5000, 'x'));
    origin.putContent("/cached/notflv.flm", video.index);
    // An index without its video: the file's own 404 has to reach the player.
    origin.putContent("/cached/gone.flm", video.index);
    struct Case {
        std::string uri;
        int status;
        std::string reason;
    } cases[] = {
        {seek("pct=100.5"), 400, "FLV seek percentage must be between 0 and 100"},
        {services("/flvseekms=15000/https://127.0.0.1/v.flv"), 400, "Bad FLV seek request"},
        {services("/flvseekms=x/" + origin.url("/cached/v.flv")), 400, "Bad FLV seek request"},
        {seek("ms=15000", "/cached/far.flv"), 400, "Seek position larger than the file size"},
        {seek("ms=15000", "/cached/chunked.flv"), 500, "Authority FLV URI has unknown Content-Length"},
        {seek("ms=15000", "/cached/gone.flv"), 404, "Not Found"},
        {seek("ms=15000", "/cached/notflv.flv"), 500,
         "Could not obtain FLV preamble from " + origin.url("/cached/notflv.flv") +
             " due to Stream is not an FLV stream"},
    };
    for (const auto& c : cases) {
        Answer a = ask("GET", c.uri);
        EXPECT_EQ(a.status, c.status) << c.uri;
        EXPECT_EQ(a.reason, c.reason) << c.uri;
    }
    // An index naming a huge preamble only sizes the first buffer.
    Answer big = ask("GET", seek("ms=15000", "/cached/big.flv"));
    EXPECT_EQ(big.status, 200);
    // Same length as with a correct index, because the preamble is counted as found in the file
    // and not as the index states it.
    EXPECT_EQ(big.header("Content-Length"), "201200");
}

TEST_F(FlvHandlerTest, MetadataBeyondTheFirstReadIsServedWhole) {
    // The first connection takes in a bounded amount per read: metadata up
    // to it, just past it and several times it all come out whole.
    const size_t receive = FlvHandler::PREAMBLE_RECEIVE_BYTES;
    for (size_t preambleSize : {receive - 600, receive + 1, 5 * receive + 7}) {
        SCOPED_TRACE(preambleSize);
        FlvFile f;
        f.meta(std::string(preambleSize - 9 - 15, 'm')).fillTo(1000000);
        const std::string file = f.bytes();
        const std::string name = "/cached/meta" + std::to_string(preambleSize);
        origin.putContent(name + ".flv", file, "video/x-flv");
        origin.putContent(name + ".flm", flmIndex(20000, static_cast<int32_t>(preambleSize),
                                                   {{static_cast<int64_t>(preambleSize), 0}, {800000, 15000}},
                                                   file.size()));
        Answer a = ask("GET", seek("ms=15000", name + ".flv"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(preambleSize + 200000));
        EXPECT_TRUE(a.body == file.substr(0, preambleSize) + file.substr(800000)) << a.body.size() << " bytes";
    }
}

TEST_F(FlvHandlerTest, ThePreambleIsBounded) {
    // The limit lies below the 1200 bytes this preamble needs. The property holds for the whole
    // process, so it is cleared before the checks, and a failing check cannot leave it set.
    platform::SystemProperties::setProperty(FlvHandler::MAX_PREAMBLE_PROPERTY, "1000");
    Answer a = ask("GET", seek("ms=15000"));
    platform::SystemProperties::clearProperty(FlvHandler::MAX_PREAMBLE_PROPERTY);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, "Could not obtain FLV preamble from " + origin.url("/cached/v.flv") +
                            " due to Could not get FLV preamble");

    // Ten metadata tags of 100 + 15 = 115 bytes each; the video tag after them ends the preamble,
    // which is 9 + 1150 = 1159 bytes long.
    FlvFile many;
    for (int i = 0; i < 10; ++i) many.meta(std::string(100, 'm'));
    many.video("\x12" "v", 0);
    auto in = std::make_shared<platform::ByteArrayInputStream>(many.bytes());
    // Room for the header and five tags, 584 bytes: the sixth tag breaks the limit.
    EXPECT_EQ(testsupport::messageOf([&] { FlvHandler::getFlvPreamble(in, 100, 9 + 5 * 115); }),
              "Could not get FLV preamble");
    auto again = std::make_shared<platform::ByteArrayInputStream>(many.bytes());
    // A limit equal to the exact length is still enough. The initial size of 100 is only a
    // starting point, and the result grows beyond it.
    EXPECT_EQ(FlvHandler::getFlvPreamble(again, 100, 9 + 10 * 115).size(), 9u + 10 * 115);
    auto headerOnly = std::make_shared<platform::ByteArrayInputStream>(many.bytes());
    // An initial size of -1 asks for the file header alone, with no tags.
    EXPECT_EQ(FlvHandler::getFlvPreamble(headerOnly, -1).size(), 9u);
    EXPECT_EQ(testsupport::messageOf([&] { FlvHandler::getFlvPreamble(headerOnly, -2); }), "Negative initial size: -2");
}

TEST_F(FlvHandlerTest, PrivateTargetsAreRefused) {
    platform::SystemProperties::setProperty(tandrix::PageTargets::PRIVATE_TARGETS_PROPERTY, "false");
    Answer a = ask("GET", seek("ms=15000"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(ask("GET", services("/flvcanseek/" + origin.url("/cached/v.flv"))).status, 403);
    // The refusal comes before any contact with the origin, even for the index.
    EXPECT_EQ(origin.requestCount(), 0u);
}

TEST(FlvHandler, Helpers) {
    EXPECT_EQ(FlvHandler::getFlvMetaUriString("http://x/a.flv"), "http://x/a.flm");
    // The suffix is matched by case: only a lower-case .flv is replaced, and other names get .flm
    // appended.
    EXPECT_EQ(FlvHandler::getFlvMetaUriString("http://x/a.FLV"), "http://x/a.FLV.flm");
    EXPECT_EQ(FlvHandler::getFlvMetaUriString("http://x/a"), "http://x/a.flm");
    // Held back are credentials, headers that concern a single connection, the Host, and Range,
    // which the handler turns into a position itself. Lower-case spellings such as "range" count
    // too.
    for (const char* name : {"Host", "range", "Cookie", "Authorization", "Proxy-Authorization", "Connection",
                             "Transfer-Encoding", "keep-alive", "Upgrade"})
        EXPECT_FALSE(FlvHandler::isPassedOnRequestHeader(name)) << name;
    for (const char* name : {"User-Agent", "Accept", "Referer", "If-Modified-Since"})
        EXPECT_TRUE(FlvHandler::isPassedOnRequestHeader(name)) << name;
}
