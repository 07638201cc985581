// Which connection's headers become a cached download's headers, and how
// they are laundered into a complete 200 response: connect events are fired
// on a real client's dispatch in the order a download would deliver them.

#include "durovoveziz/DurovoVezizHeaderExtractor.h"

#include "durovoveziz/DispatchPool.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectEvent.h"
#include "net/EndToEndHeaders.h"
#include "support/LogCapture.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace durovoveziz {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string AUTHORITY = "http://127.0.0.1:1/file";
const std::string MIRROR = "http://127.0.0.2:1/file";
const std::string GATEWAY = "http://127.0.0.3:1/file";

// Builds the header set for one fired connection. The message is fixed to "Status" and the method
// to "GET", so a later check can tell a message carried over from one the extractor wrote itself.
// Pairs are added one by one, so a repeated name gives several values in the order listed.
std::shared_ptr<const net::EndToEndHeaders> headers(int32_t status, const Pairs& pairs) {
    auto h = std::make_shared<net::EndToEndHeaders>(status, std::string("Status"), std::string("GET"));
    for (const auto& [name, value] : pairs) h->addHeader(name, value);
    return h;
}

// Each test gets a fresh client with one extractor attached before anything connects. Only GATEWAY
// is passed as a metadata source, and MIRROR is left out on purpose so that it stands for a source
// whose headers must be ignored.
class DurovoVezizHeaderExtractorTest : public ::testing::Test {
protected:
    ~DurovoVezizHeaderExtractorTest() override {
        client->close();
        timer->cancel();
    }

    // An absent url or a null h is passed on as it is, which lets a test deliver the incomplete
    // events the extractor has to survive.
    void connect(const std::optional<std::string>& url, std::shared_ptr<const net::EndToEndHeaders> h) {
        std::optional<platform::URL> u;
        if (url) u = platform::URL(*url);
        client->getClientDispatch()->fireConnected(
            std::make_shared<kelvra::event::ConnectEvent>(client, u, std::move(h), int64_t{5}));
    }

    // Member order matters: the client's initializer uses the timer and the extractor's uses the
    // client, so they must stay declared in this sequence.
    std::shared_ptr<util::NameableTimer> timer = std::make_shared<util::NameableTimer>("extractor test", true);
    std::shared_ptr<kelvra::KelvraClient> client =
        kelvra::KelvraClient::create(DispatchPool::getClientDispatch(), DispatchPool::getInternalDispatch(), timer);
    std::shared_ptr<DurovoVezizHeaderExtractor> extractor =
        kelvrautil::KelvraHeaderExtractor::create<DurovoVezizHeaderExtractor>(
            client, platform::URL(AUTHORITY), std::vector<std::string>{GATEWAY});
};

// Events are fired from least to most usable, each rejected one with its own X-Who value. The
// value read at the end therefore names the connection that was chosen, and a wrong choice shows
// which rule failed.
TEST_F(DurovoVezizHeaderExtractorTest, OnlyTheAuthorityOrAUsableMetadataSourceCounts) {
    testsupport::LogCapture log("com.ravazivadazizod.durovoveziz.DurovoVezizHeaderExtractor");
    connect(std::nullopt, headers(200, {}));
    connect(AUTHORITY, nullptr);
    // A mirror is no metadata source; a metadata source's 503 and its
    // revalidation notice (last value) do not count either.
    connect(MIRROR, headers(206, {{"Content-Range", "bytes 0-9/50"}, {"X-Who", "mirror"}}));
    connect(GATEWAY, headers(503, {{"X-Who", "busy gateway"}}));
    // The two warning names differ only in case and count as one header. Its last value is the
    // pending notice, so this 200 is passed over although its status alone would do.
    connect(GATEWAY, headers(200, {{"X-Gateway-Warning", "stale"},
                                   {"x-gateway-warning", DurovoVezizHeaderExtractor::REVALIDATION_PENDING},
                                   {"X-Who", "revalidating gateway"}}));
    // The first event that qualifies. Its X-Content-URN is there to show that the chosen headers
    // are laundered before they are returned.
    connect(AUTHORITY, headers(200, {{"Content-Length", "50"}, {"X-Who", "authority"}, {"X-Content-URN", "urn:x"}}));
    // This gateway answer would qualify by itself, but a choice has already been made and later
    // events do not replace it.
    connect(GATEWAY, headers(200, {{"X-Who", "late gateway"}}));
    const net::EndToEndHeaders h = extractor->waitForHeaders();
    EXPECT_EQ(h.getHeader("X-Who").value_or(""), "authority");
    EXPECT_EQ(h.getResponseCode(), 200);
    EXPECT_EQ(h.getResponseMessage().value_or(""), "Status");
    EXPECT_EQ(h.getHeader("Content-Length").value_or(""), "50");
    EXPECT_FALSE(h.containsHeader("X-Content-URN"));
    const std::vector<std::string> lines = log.lines();
    for (const char* warning : {"Null URL from connect event", "Null headers from connect event"})
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
                  lines.end())
            << warning;
}

// The counterpart of the revalidation case above: the same two-valued header with the pending
// notice first and another text last. Only the last value decides, so the gateway is accepted and
// wins over the authority that connects after it.
TEST_F(DurovoVezizHeaderExtractorTest, MetadataSourceWhoseLastWarningIsOtherIsUsed) {
    connect(GATEWAY, headers(206, {{"X-Gateway-Warning", DurovoVezizHeaderExtractor::REVALIDATION_PENDING},
                                   {"X-Gateway-Warning", "fresh enough"},
                                   {"Content-Range", "bytes 0-9/50"},
                                   {"X-Who", "gateway"}}));
    connect(AUTHORITY, headers(200, {{"X-Who", "authority"}}));
    const net::EndToEndHeaders h = extractor->waitForHeaders();
    EXPECT_EQ(h.getHeader("X-Who").value_or(""), "gateway");
    // The gateway sent a 206 for bytes 0-9 of 50. The caller sees a 200 whose length is the total
    // after the slash, 50, and not the 10 bytes of the part.
    EXPECT_EQ(h.getResponseCode(), 200);
    EXPECT_EQ(h.getHeader("Content-Length").value_or(""), "50");
}

TEST(DurovoVezizHeaderExtractorLaunder, PartialAnswersBecomeWholeOnesAndEngineHeadersGo) {
    struct Case {
        const char* name;
        int32_t status;
        Pairs in;
        int32_t status2;
        Pairs out;
    };
    // For a 206 the length comes from the total in Content-Range: "bytes 0-99/1000" turns a
    // Content-Length of 100 into 1000. When that total is "*", missing or negative, both headers
    // go, since the part's length would be wrong for a whole answer. Other statuses keep their
    // length and range headers, as the 416 row shows.
    const Case cases[] = {
        {"206 with a total", 206,
         {{"Content-Type", "text/plain"}, {"Content-Length", "100"}, {"Content-Range", "bytes 0-99/1000"}},
         200, {{"Content-Type", "text/plain"}, {"Content-Length", "1000"}}},
        {"206 of unknown total", 206, {{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/*"}}, 200, {}},
        {"206 without a range", 206, {{"Content-Length", "100"}}, 200, {}},
        {"206 whose total does not read", 206, {{"content-range", "bytes 0-99/-7"}, {"CONTENT-LENGTH", "3"}}, 200, {}},
        {"200 kept", 200, {{"Content-Length", "7"}, {"ETag", "\"e\""}}, 200,
         {{"Content-Length", "7"}, {"ETag", "\"e\""}}},
        {"416 kept", 416, {{"Content-Range", "bytes */1000"}}, 416, {{"Content-Range", "bytes */1000"}}},
        {"engine headers in any case", 200,
         {{"x-content-urn", "u"}, {"X-OBSERVED-IP", "i"}, {"X-Thex-Uri", "t"}, {"x-first-bytes", "f"},
          {"X-URI-RES", "r"}, {"x-available-ranges", "a"}, {"X-SCHEDULED-RANGES", "s"}, {"X-Kept", "k"}},
         200, {{"X-Kept", "k"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const net::EndToEndHeaders h2 = DurovoVezizHeaderExtractor::launderHeaders(*headers(c.status, c.in));
        EXPECT_EQ(h2.getResponseCode(), c.status2);
        // Only a rewritten 206 gets the message "OK"; other answers keep the "Status" given by the
        // helper.
        EXPECT_EQ(h2.getResponseMessage().value_or(""), c.status == 206 ? "OK" : "Status");
        EXPECT_EQ(h2.getRequestMethod().value_or(""), "GET");
        Pairs got;
        // Walks the headers by index until one is missing, so the comparison also catches leftover
        // headers and a changed order.
        for (int32_t i = 0; h2.containsHeader(i); ++i) got.emplace_back(*h2.getHeaderKey(i), *h2.getHeader(i));
        EXPECT_EQ(got, c.out);
    }
    // The excluded names travel with the copy.
    net::EndToEndHeaders h(206, std::string("Partial"), std::nullopt);
    net::EndToEndHeaders h2 = DurovoVezizHeaderExtractor::launderHeaders(h);
    // Adding an excluded name is silently ignored and does not throw, so the header is simply
    // absent afterwards.
    h2.addHeader("Connection", "close");
    EXPECT_FALSE(h2.containsHeader("Connection"));
}

}  // namespace
}  // namespace durovoveziz
