/*
 * Follows bytes read through a download connection until they become one recorded rate and one
 * statistics request. A loopback origin serves the content, a second one takes the statistics
 * requests, and a history double keeps the rates. The first two tests go through the wrapping
 * connection and its stream; the others call the poster directly with fixed times, so that whole
 * query strings can be compared. The receiver sets the statistics host through a system property,
 * so it has to exist before anything is posted.
 */
#include "tandrix/DownloadStatsTrackingHttpURLConnection.h"

#include "platform/HttpURLConnection.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "support/Eventually.h"
#include "support/TestOrigin.h"
#include "tandrix/DownloadHistory.h"
#include "tandrix/TandrixConstants.h"
#include "tandrix/TandrixDownloadStats.h"
#include "tandrix/TandrixDownloadStatsPoster.h"
#include "tandrix/TandrixSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using tandrix::TandrixDownloadStats;
using tandrix::TandrixDownloadStatsPoster;

namespace {

// The lock lets a recording thread and the test's thread share the list. rates() returns a copy,
// so callers look at it without holding the lock.
class RecordingHistory : public tandrix::DownloadHistory {
public:
    void recordRate(double rate, const std::string& url) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rates_.push_back({rate, url});
    }
    double getHistoricalRate() override { return 0; }
    std::vector<std::pair<double, std::string>> rates() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rates_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<double, std::string>> rates_;
};

// A statistics receiver that answers every record with 200.
struct Receiver {
    testsupport::TestOrigin origin;
    // Members are built in declaration order, so origin already has its port when this one's
    // initialiser asks for it. Swapping the two would read an origin that is not yet built.
    platform::ScopedSystemProperty setting;
    Receiver() : setting(tandrix::TandrixSettings::STATISTICS_HOST_PROPERTY, "127.0.0.1:" + std::to_string(origin.port())) {
        origin.setHandler("/downloaded", [](const testsupport::OriginRequest&) {
            return std::optional<testsupport::OriginReply>(testsupport::OriginReply::withStatus(200, "thanks"));
        });
    }
    // Keeps the order of the origin's log; the tests rely on this when they index a record by its
    // post.
    std::vector<testsupport::OriginRequest> records() const {
        std::vector<testsupport::OriginRequest> out;
        for (const auto& r : origin.requests())
            if (r.path == "/downloaded") out.push_back(r);
        return out;
    }
};

// The cast gives null for a URL whose connection is not an HTTP one, so callers pass http URLs.
std::shared_ptr<platform::HttpURLConnection> open(const std::string& url) {
    return std::dynamic_pointer_cast<platform::HttpURLConnection>(platform::URL(url).openConnection());
}

std::string param(const std::string& query, const std::string& name) {
    std::string key = name + "=";
    // A name counts only at the very start or right after an ampersand, so it cannot match the
    // tail of a longer name.
    size_t at = query.rfind(key, 0) == 0 ? 0 : query.find("&" + key);
    if (at == std::string::npos) return "<none>";
    at = query.find('=', at) + 1;
    // For the last parameter the second find gives npos, and substr cuts the oversized length at
    // the end. In "x-st=5&x-bc=7", x-bc has its value at 12 and yields "7".
    return query.substr(at, query.find('&', at) - at);
}

// The times are constants, so the start of each query string built from these stats is known in
// advance.
std::shared_ptr<TandrixDownloadStats> statsOf(int64_t bytes) {
    auto stats = std::make_shared<TandrixDownloadStats>();
    stats->setStartTime(1000);
    stats->setFirstByteTime(1100);
    stats->setLastByteTime(1300);
    stats->incrementConsumedByteCount(bytes);
    return stats;
}

}  // namespace

TEST(DownloadStats, TheStreamCountsWhatTheBrowserReadsAndItsCloseRecordsOnce) {
    testsupport::TestOrigin origin;
    testsupport::OriginResource resource = testsupport::OriginResource::of(std::string(50000, 'd'));
    // The space and the dot must be gone from the type that is reported: "fastlanev2".
    resource.headers = {{"X-Tandrix-Strategy", "fast lane.v2"}};
    // Time passes between the first byte and the last.
    resource.faults.pauseAfterBytes = 1000;
    // Without this gap the two times could be equal, and the rate divides by their difference.
    resource.faults.pauseFor = std::chrono::milliseconds(20);
    origin.put("/f", resource);
    Receiver receiver;
    auto history = std::make_shared<RecordingHistory>();
    auto stats = std::make_shared<TandrixDownloadStats>();
    stats->setStartTime(5);
    stats->setStartTime(6);  // set once
    EXPECT_EQ(stats->getStartTime(), 5);
    tandrix::DownloadStatsTrackingHttpURLConnection connection(open(origin.url("/f")), stats, history);
    auto in = connection.getInputStream();
    // A second call must hand out the same stream, so that there is one count and one close to
    // record.
    EXPECT_EQ(in, connection.getInputStream());
    // One single-byte read, then bulk reads: both kinds have to add up to the 50000 bytes.
    EXPECT_NE(in->read(), -1);
    uint8_t buf[4096];
    while (in->read(buf, 0, sizeof buf) >= 0) {
    }
    EXPECT_EQ(stats->getConsumedByteCount(), 50000);
    EXPECT_GT(stats->getLastByteTime(), stats->getFirstByteTime());
    in->close();
    // The repeated close must add neither a rate nor a record.
    in->close();
    auto rates = history->rates();
    ASSERT_EQ(rates.size(), 1u);
    // Bytes per unit of time, times 8 for bits: a gap of 25 would give 50000 / 25 * 8 = 16000.
    const double expected = 50000.0 / static_cast<double>(stats->getLastByteTime() - stats->getFirstByteTime()) * 8;
    EXPECT_DOUBLE_EQ(rates[0].first, expected);
    EXPECT_EQ(rates[0].second, origin.url("/f"));
    // The rate is there once close() returns, but the record may reach the receiver later, so the
    // test waits for it.
    ASSERT_TRUE(testsupport::eventually([&] { return receiver.records().size() == 1; }));
    const auto record = receiver.records()[0];
    EXPECT_EQ(param(record.query, "x-type"), "fastlanev2");
    EXPECT_EQ(param(record.query, "x-bc"), "50000");
    EXPECT_EQ(param(record.query, "x-st"), "5");
    EXPECT_EQ(record.header("User-Agent"), TandrixDownloadStatsPoster::getUserAgent());
}

TEST(DownloadStats, ADownloadWithNothingReadRecordsNoRateAndSendsNothing) {
    testsupport::TestOrigin origin;
    origin.putContent("/f", "some bytes");
    Receiver receiver;
    auto history = std::make_shared<RecordingHistory>();
    auto stats = std::make_shared<TandrixDownloadStats>();
    tandrix::DownloadStatsTrackingHttpURLConnection connection(open(origin.url("/f")), stats, history);
    // Closing an unread stream leaves the byte count at zero, which must suppress both the rate
    // and the record.
    connection.getInputStream()->close();
    EXPECT_TRUE(history->rates().empty());
    // The poster itself drops it, before any look-up.
    TandrixDownloadStatsPoster poster;
    poster.post0(origin.url("/f"), std::nullopt, stats);
    EXPECT_EQ(poster.getReportCount(), 0);
    EXPECT_TRUE(receiver.records().empty());
}

TEST(DownloadStats, TheFirstRecordAndEveryTenthMeasureTheDirectRate) {
    testsupport::TestOrigin origin;
    // A paced body, so that the measurement sees time pass. A single pause
    // early in the body is not enough: a measuring thread that starts late
    // finds the whole body buffered and reads it in no time.
    auto big = testsupport::OriginResource::of(std::string(300000, 'b'));
    // At this pace the 300000 bytes take about 150 ms.
    big.faults.bytesPerSecond = 2000000;
    origin.put("/big", big);
    Receiver receiver;
    TandrixDownloadStatsPoster poster;
    // The vrell prefix goes before the record is made and the content measured.
    const std::string prefixed = "http://vrell." + origin.url("/big").substr(7);
    for (int i = 0; i < 12; ++i) poster.post0(i == 0 ? prefixed : origin.url("/big"), std::nullopt, statsOf(5));
    // Read without a wait: each post0 call has delivered its record by the time it returns, so
    // index i is post i.
    const auto records = receiver.records();
    ASSERT_EQ(records.size(), 12u);
    // The version 4 form: the third group starts with 4, the fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& q = records[i].query;
        // Twelve posts have the indexes 0 to 11, so the first and the eleventh measure.
        const bool measuring = i == 0 || i == 10;
        EXPECT_EQ(param(q, "x-rate") != "<none>", measuring) << q;
        EXPECT_EQ(param(q, "x-inf"), measuring ? "lo" : "<none>") << q;
        EXPECT_TRUE(std::regex_match(param(q, "x-user"), uuid)) << q;
        EXPECT_EQ(param(q, "x-user"), tandrix::TandrixConstants::productInstanceUuid());
        // Holds for record 0 as well, which shows that the prefix was removed before the type was
        // taken from the host.
        EXPECT_EQ(param(q, "x-type"), "127.0.0.1") << q;
        EXPECT_EQ(q.rfind("x-st=1000&x-fbt=1100&x-lbt=1300&x-bc=5&x-user=", 0), 0u) << q;
    }
    size_t measurements = 0;
    for (const auto& r : origin.requests()) measurements += r.path == "/big";
    // One fetch for each measuring record; the other ten posts leave the content alone.
    EXPECT_EQ(measurements, 2u);
}

TEST(DownloadStats, QueryStringsAndDownloadTypes) {
    // A blank strategy falls back to the host without its port. A URL that is not HTTP, or has no
    // slash after the host, gives UNKNOWN.
    struct TypeCase {
        std::string url;
        std::optional<std::string> strategy;
        std::string type;
    } types[] = {
        {"http://h.example:8080/x", std::nullopt, "h.example"},
        {"https://h.example/x", std::string("  "), "h.example"},
        {"http://h.example/x", std::string("fastlane"), "fastlane"},
        {"ftp://h.example/x", std::nullopt, "UNKNOWN"},
        {"http://h.example", std::nullopt, "UNKNOWN"},
    };
    for (const auto& c : types) EXPECT_EQ(TandrixDownloadStatsPoster::downloadType(c.url, c.strategy), c.type) << c.url;

    const auto stats = statsOf(42);
    const std::string start = "x-st=1000&x-fbt=1100&x-lbt=1300&x-bc=42&x-user=" +
                              tandrix::TandrixConstants::productInstanceUuid() + "&x-type=h";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN stands for no rate and drops x-rate. Other rates lose their fraction and are clamped to
    // the 32-bit range, so 1e12 becomes 2147483647. The interface is added independently of the
    // rate.
    struct QueryCase {
        double rate;
        std::optional<std::string> inf;
        std::string tail;
    } queries[] = {
        {nan, std::nullopt, ""},
        {123.9, std::nullopt, "&x-rate=123"},
        {1e12, std::string("eth0"), "&x-rate=2147483647&x-inf=eth0"},
        {-1e12, std::nullopt, "&x-rate=-2147483648"},
        {nan, std::string("lo"), "&x-inf=lo"},
    };
    for (const auto& c : queries)
        EXPECT_EQ(TandrixDownloadStatsPoster::buildQueryString("http://h/", std::nullopt, c.rate, c.inf, *stats),
                  start + c.tail);
}
