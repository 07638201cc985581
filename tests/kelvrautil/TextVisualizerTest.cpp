/*
 * Fires download events into a client's dispatch and compares, character by character, the text a
 * visualizer writes for them. In the fixture tests the visualizer listens on client_, writes to
 * out_ and takes its time from now_; a test fires events, drains the dispatch through output() and
 * then compares. That drain has to come before the text or the visualizer's totals are read. The
 * other tests cover the static text functions, the lifetimes of client and visualizer, and one
 * real download over loopback, whose text is searched for patterns because its timing varies.
 */
#include "kelvrautil/tools/TextVisualizer.h"

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "support/TestOrigin.h"
#include "util/NameableTimer.h"
#include "util/Range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kelvra::KelvraClient;
using kelvra::event::ConnectEvent;
using kelvra::event::DownloadEvent;
using kelvrautil::tools::TextVisualizer;

const std::string RULE(75, '-');

// Trusts exactly the URLs it is given.
class FixedHeaderVerifier : public kelvra::verifier::HeaderVerifier {
public:
    explicit FixedHeaderVerifier(std::set<std::string> authorities) : authorities_(std::move(authorities)) {}
    platform::URL getAuthority() const override { return platform::URL(*authorities_.begin()); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return -1; }
    // Compared as whole strings, so in the fixture A is authoritative and B is not.
    bool isAuthoritative(const platform::URL& url) const override { return authorities_.count(url.toString()) > 0; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }

private:
    std::set<std::string> authorities_;
};

// A client whose client dispatch the test fires into directly, with a
// visualizer writing to a string and reading a clock the test moves.
class TextVisualizerTest : public ::testing::Test {
protected:
    static constexpr const char* A = "http://127.0.0.1/a";
    static constexpr const char* B = "http://127.0.0.2/b";

    void SetUp() override {
        client_ = KelvraClient::getInstance();
        client_->setHeaderVerifier(std::make_shared<FixedHeaderVerifier>(std::set<std::string>{A}));
    }
    void TearDown() override { client_->close(); }

    // The visualizer writes to out_ by reference and its clock captures this, so it must not
    // receive events once the fixture is gone.
    std::shared_ptr<TextVisualizer> visualizer(bool summaryOnly = false) {
        return TextVisualizer::create(client_, summaryOnly, out_, [this] { return now_.load(); });
    }

    // Headers are added in the order given, which the header dump test relies on: it expects
    // X-Thing before x-thing, each on its own line.
    std::shared_ptr<const net::EndToEndHeaders> response(int32_t code, const std::string& message,
                                                         std::initializer_list<std::pair<std::string, std::string>> h) {
        auto headers = std::make_shared<net::EndToEndHeaders>(code, message, "GET");
        for (const auto& [name, value] : h) headers->addHeader(name, value);
        return headers;
    }

    void connected(const std::optional<std::string>& url, std::shared_ptr<const net::EndToEndHeaders> headers,
                   int64_t rtt = 7) {
        client_->getClientDispatch()->fireConnected(
            std::make_shared<ConnectEvent>(client_, toUrl(url), std::move(headers), rtt));
    }
    void received(const std::optional<std::string>& url, int64_t min, int64_t max) {
        client_->getClientDispatch()->fireBytesReceived(
            std::make_shared<DownloadEvent>(client_, toUrl(url), nullptr, util::Range(min, max), std::nullopt));
    }
    // n ranges of one kibibyte each, following on from the byte position given.
    void receivedKiB(const std::string& url, int64_t from, int n) {
        for (int i = 0; i < n; ++i) received(url, from + i * 1024, from + i * 1024 + 1023);
    }
    void completed() {
        client_->getClientDispatch()->fireDownloadCompleted(std::make_shared<DownloadEvent>(client_, std::nullopt, nullptr));
    }
    void failed() {
        client_->getClientDispatch()->fireDownloadFailed(std::make_shared<DownloadEvent>(
            client_, std::nullopt, nullptr, std::make_exception_ptr(platform::IOException("gone"))));
    }
    // Everything fired so far has been delivered.
    std::string output() {
        // The empty task waits its turn behind the events already fired, so when the call returns
        // they have been handled and out_ can be read.
        client_->getClientDispatch()->invokeAndWait([] {});
        return out_.str();
    }
    void clearOutput() {
        output();
        out_.str("");
    }

    static std::optional<platform::URL> toUrl(const std::optional<std::string>& url) {
        if (!url) return std::nullopt;
        return platform::URL(*url);
    }

    std::shared_ptr<KelvraClient> client_;
    std::ostringstream out_;
    // Milliseconds, as 8000 more prints as 8.0s. Atomic because the dispatch may read the clock on
    // another thread while the test moves it.
    std::atomic<int64_t> now_{1000000};
};

// What a grid line holds after its label, with a space before each block of ten. A count of 13
// gives a space, ten symbols, a space and three symbols, 15 characters.
std::string groups(const std::string& symbol, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i % 10 == 0) s += ' ';
        s += symbol;
    }
    return s;
}

TEST_F(TextVisualizerTest, FirstBytesAnnounceTheSourceAndStartTheGrid) {
    auto v = visualizer();
    // 3000 bytes hold two full kibibytes (2048) and 952 bytes over, so two symbols appear and the
    // rest waits for later bytes.
    received(A, 0, 2999);
    EXPECT_EQ(output(), std::string("\n       . -> ") + A + "\n" + "\n    0K ..");
    EXPECT_EQ(v->getTotalReceived(), 3000);

    // 1000 more bytes cross the next kibibyte boundary once.
    clearOutput();
    received(A, 3000, 3999);
    EXPECT_EQ(output(), ".");
    EXPECT_EQ(v->getProgress().toString(), "0-3999");
}

TEST_F(TextVisualizerTest, TheFiftyFirstKibibyteEndsTheLineWithProgressAndRate) {
    auto v = visualizer();
    connected(A, response(200, "OK", {{"Content-Length", "102400"}}), 12);
    EXPECT_EQ(output(), std::string("\n       . -> ") + A + "\n\n[.] 200 OK range=0-102399 rtt=12\n      ");
    EXPECT_EQ(v->getFileSize(), 102400);

    clearOutput();
    receivedKiB(A, 0, 50);
    // One interval of 1000 ms closes with 51 KiB in it: 51 KB/s.
    output();
    // The first 50 events have to be handled under the old time, hence the drain above; a clock
    // moved earlier could close the interval before all 51 KiB were in it.
    now_ += 1000;
    // A line holds 50 symbols, and the arrival of the next one closes it. The tail reads 51% of
    // 100 KiB and 51 KB/s because that kibibyte is already counted, though its symbol opens the
    // line labelled 50K.
    receivedKiB(A, 50 * 1024, 1);
    EXPECT_EQ(output(), "\n    0K" + groups(".", 50) + "  [ 51%]   51 KB/s" + "\n   50K .");
}

TEST_F(TextVisualizerTest, MessagesInterruptTheLineAndTheCursorReturnsToItsColumn) {
    auto v = visualizer();
    receivedKiB(A, 0, 13);
    clearOutput();
    client_->getClientDispatch()->fireConnectFailed(std::make_shared<ConnectEvent>(
        client_, platform::URL(B), nullptr, std::make_exception_ptr(platform::IOException("refused"))));
    client_->getClientDispatch()->fireConnectStalled(std::make_shared<ConnectEvent>(client_, std::nullopt));
    client_->getClientDispatch()->fireDownloadStalled(
        std::make_shared<DownloadEvent>(client_, platform::URL(A), nullptr));
    receivedKiB(B, 13 * 1024, 1);
    // 13 symbols on the line: six label columns, two group spaces, 13 symbols.
    const std::string cursor(6 + 2 + 13, ' ');
    EXPECT_EQ(output(), std::string("\n       o -> ") + B + "\n" +                             //
                            "\n\n[o] Connect Failed: refused: " + B + "\n" + cursor +             //
                            "\n\n[?] Connect Stall Detected - Slow network? : null\n" + cursor +  //
                            "\n\n[.] Download Stall Detected - Slow network? : " + A + "\n" + cursor + "o");
}

TEST_F(TextVisualizerTest, TwelfthSourceSharesTheFirstSymbol) {
    auto v = visualizer();
    for (int i = 1; i <= 12; ++i) received("http://127.0.0.1/s" + std::to_string(i), 0, 9);
    // Eleven distinct symbols and then the first again: source 12 has index 11, and 11 modulo 11
    // is 0.
    const std::string expected = ".oO8-+_~=xv.";
    std::string announced;
    for (int i = 1; i <= 12; ++i) {
        announced += std::string("\n       ") + expected[static_cast<size_t>(i - 1)] +
                     " -> http://127.0.0.1/s" + std::to_string(i) + "\n";
    }
    // Ten bytes each never cross a kibibyte boundary: no grid symbols.
    EXPECT_EQ(output(), announced);
}

TEST_F(TextVisualizerTest, OnlyAnAuthoritativeResponseSetsTheSizeAndOnlyOnce) {
    auto v = visualizer();
    // B states a size of 5000 but is not authoritative, so it does not count. Being first, it
    // takes the dot and leaves the o to A.
    connected(B, response(206, "Partial Content", {{"Content-Range", "bytes 0-99/5000"}}));
    output();
    EXPECT_EQ(v->getFileSize(), -1);
    connected(A, response(206, "Partial Content", {{"Content-Range", "bytes 0-99/*"}}));
    output();
    EXPECT_EQ(v->getFileSize(), -1);
    connected(A, response(206, "Partial Content", {{"Content-Range", "bytes 100-199/4000"}}));
    output();
    EXPECT_EQ(v->getFileSize(), 4000);
    connected(A, response(200, "OK", {{"Content-Length", "9000"}}));
    const std::string out = output();
    EXPECT_EQ(v->getFileSize(), 4000);
    EXPECT_NE(out.find("\n\n[.] 206 Partial Content range=0-99 rtt=7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\n[o] 206 Partial Content range=100-199 rtt=7\n"), std::string::npos) << out;
}

TEST_F(TextVisualizerTest, UnreadableOrMissingRangeReadsNull) {
    auto v = visualizer();
    // A 200 whose length is no number is expected to print the range 0-), and the 503 without a
    // length prints null. Neither sets the size, although A is authoritative.
    connected(A, response(200, "OK", {{"Content-Length", "many"}}));
    connected(A, response(503, "Busy", {}), 3);
    const std::string out = output();
    EXPECT_NE(out.find("[.] 200 OK range=0-) rtt=7"), std::string::npos) << out;
    EXPECT_NE(out.find("[.] 503 Busy range=null rtt=3"), std::string::npos) << out;
    EXPECT_EQ(v->getFileSize(), -1);
}

TEST_F(TextVisualizerTest, HeaderDumpFollowsTheConnectLine) {
    // Made before the visualizer and alive to the end of the test, so the setting holds both at
    // creation and when the event arrives. The upper-case value counts as true.
    platform::ScopedSystemProperty dump(TextVisualizer::DUMP_HEADERS_PROPERTY, "TRUE");
    auto v = visualizer();
    connected(A, response(200, "OK", {{"Content-Length", "10"}, {"X-Thing", "a"}, {"x-thing", "b"}}));
    EXPECT_EQ(output(), std::string("\n       . -> ") + A + "\n\n[.] 200 OK range=0-9 rtt=7\n      " +
                            "\n\n[.] 200 OK\nContent-Length: 10\nX-Thing: a\nx-thing: b\n\n      ");
}

TEST_F(TextVisualizerTest, SummaryGivesTimeRateAndOverhead) {
    auto v = visualizer();
    connected(A, response(206, "Partial Content", {{"Content-Range", "bytes 0-1023/1048576"}}));
    received(A, 0, 1048575);
    // B sends bytes 0-131071 a second time. Those 131072 bytes are the overhead, 131072/1048576 =
    // 0.125. The rate is taken from the file size: 1024 KiB in 8 s is 128.0 KB/s, where the 1152
    // KiB received would give 144.
    received(B, 0, 131071);
    clearOutput();
    now_ += 8000;
    completed();
    // 1152 KiB received: two symbols on the last line.
    EXPECT_EQ(output(), "\n\n" + RULE + "\nDownload Complete\n\nTime : 8.0s\nRate : 128.0 KB/s\n" +
                            "Overhead : 1179648/1048576 = 0.125\n" + RULE + "\n" + std::string(6 + 1 + 2, ' '));
    EXPECT_FALSE(v->isAttached());

    // Detached: nothing more is printed, and a further detach is harmless.
    clearOutput();
    received(A, 0, 4095);
    completed();
    EXPECT_EQ(output(), "");
    v->detach();
}

struct SummaryCase {
    const char* name;
    std::optional<std::string> contentLength;  // from the authority; none: size unknown
    int64_t received;
    int64_t elapsedMs;
    std::string between;  // the lines between "Download Complete" and the closing rule
};

// Each case runs in a fixture of its own, so the client, the text and the clock start afresh.
class SummarySizes : public TextVisualizerTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(SummarySizes, PrintsOnlyWhatTheSizeAllows) {
    const SummaryCase& c = GetParam();
    auto v = visualizer(true);
    if (c.contentLength) connected(A, response(200, "OK", {{"Content-Length", *c.contentLength}}));
    if (c.received > 0) received(A, 0, c.received - 1);
    now_ += c.elapsedMs;
    completed();
    // Summary only: no grid, no announcements, no cursor repair.
    EXPECT_EQ(output(), "\n\n" + RULE + "\nDownload Complete\n\n" + c.between + RULE + "\n");
}

// The rate is the file size over the time, so a size of 0 gives 0.0 even when 10 bytes came. 10240
// bytes are 10 KiB, which over one millisecond is 10000.0 KB/s. The overhead is received/size less
// 1, with 0/0 printed as 0.0. For 11/10 the float nearest 1.1, less 1, is 0.10000002384185791,
// whereas (11 - 10)/10 would print 0.10000000149011612, so the order of the steps shows in the
// text. The case names become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    TextVisualizerTest, SummarySizes,
    ::testing::Values(SummaryCase{"Unknown", std::nullopt, 5000, 2500, "Time : 2.5s\n"},
                      SummaryCase{"Empty", "0", 0, 1500, "Time : 1.5s\nRate : 0.0 KB/s\nOverhead : 0/0 = 0.0\n"},
                      SummaryCase{"EmptyButBytesCame", "0", 10, 1000,
                                  "Time : 1.0s\nRate : 0.0 KB/s\nOverhead : 10/0 = Infinity\n"},
                      // Within the millisecond: rated over one millisecond, not divided by zero.
                      SummaryCase{"NoTimeElapsed", "10240", 10240, 0,
                                  "Time : 0.0s\nRate : 10000.0 KB/s\nOverhead : 10240/10240 = 0.0\n"},
                      // The ratio is worked out in single precision, printed in double.
                      SummaryCase{"SinglePrecisionOverhead", "10", 11, 20000,
                                  "Time : 20.0s\nRate : 0.0 KB/s\nOverhead : 11/10 = 0.10000002384185791\n"}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return info.param.name; });

TEST_F(TextVisualizerTest, PercentOfAnEmptyOrUnknownFile) {
    struct Case {
        std::optional<std::string> contentLength;
        std::string field;
    };
    // 51 of 200 KiB is 25.5 percent and prints as 25, so the fraction is dropped. An empty file
    // counts as complete, and an unknown size shows question marks.
    for (const Case& c : {Case{std::nullopt, "[???%]"}, Case{"0", "[100%]"}, Case{"204800", "[ 25%]"}}) {
        SCOPED_TRACE(c.field);
        auto v = visualizer();
        if (c.contentLength) connected(A, response(200, "OK", {{"Content-Length", *c.contentLength}}));
        receivedKiB(A, 0, 51);
        const std::string out = output();
        EXPECT_NE(out.find(groups(".", 50) + "  " + c.field), std::string::npos) << out;
        // The turns share one client and one buffer, so a visualizer left attached would write
        // into the next turn's text.
        v->detach();
        out_.str("");
    }
}

TEST_F(TextVisualizerTest, FailureAndCancellationLinesEvenWhenOnlyTheSummaryIsWanted) {
    auto v = visualizer(true);
    receivedKiB(A, 0, 3);
    // The failure ends the record: the visualizer detaches, so the bytes and the completion fired
    // next leave no text, not even a summary.
    failed();
    received(A, 3072, 8191);
    completed();
    EXPECT_EQ(output(), "\nDownload Failed\n");
    EXPECT_FALSE(v->isAttached());

    out_.str("");
    auto w = visualizer();
    client_->getClientDispatch()->fireDownloadCanceled(std::make_shared<DownloadEvent>(client_, std::nullopt, nullptr));
    failed();
    EXPECT_EQ(output(), "\nDownload Canceled.\n");
}

TEST_F(TextVisualizerTest, AVisualizerDoesNotKeepItsClientAlive) {
    auto v = visualizer();
    std::weak_ptr<KelvraClient> weak = client_;
    client_->close();
    client_.reset();
    EXPECT_TRUE(weak.expired());
    v->detach();
    client_ = KelvraClient::getInstance();  // for TearDown
}

TEST(TextVisualizerText, LineLabels) {
    // Labels are padded to six columns. Below 100000 the unit is K; from there it is M, divided by
    // 1024 and cut off (100000/1024 = 97.6, so 97M); from 100000000 it is G, divided by 1024
    // twice. The last case outgrows the six columns and is printed in full.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "    0K"},         {50, "   50K"},          {99999, "99999K"},
        {100000, "   97M"},    {1000000, "  976M"},    {99999999, "97656M"},
        {100000000, "   95G"}, {2000000000, " 1907G"}, {std::numeric_limits<int64_t>::max() / 1024, "8589934591G"}};
    for (const auto& [k, label] : cases) EXPECT_EQ(TextVisualizer::lineLabel(k), label) << k;
}

TEST(TextVisualizerText, DecimalNumbers) {
    // Apart from zero, plain notation runs from 0.001 up to but not including 1.0e7, and an
    // exponent is used outside that. At least one decimal is kept in both forms.
    EXPECT_EQ(TextVisualizer::toDecimalText(8.0f), "8.0");
    EXPECT_EQ(TextVisualizer::toDecimalText(128.0f), "128.0");
    EXPECT_EQ(TextVisualizer::toDecimalText(12.5f), "12.5");
    EXPECT_EQ(TextVisualizer::toDecimalText(0.1f), "0.1");
    // The cast picks the double overload. As a float the value needs one digit, but as a double
    // the distance between 0.1f and 0.1 becomes visible.
    EXPECT_EQ(TextVisualizer::toDecimalText(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(TextVisualizer::toDecimalText(123456.7f), "123456.7");
    EXPECT_EQ(TextVisualizer::toDecimalText(9999999.0), "9999999.0");
    EXPECT_EQ(TextVisualizer::toDecimalText(1.0e7), "1.0E7");
    EXPECT_EQ(TextVisualizer::toDecimalText(1.25e10f), "1.25E10");
    EXPECT_EQ(TextVisualizer::toDecimalText(0.001), "0.001");
    EXPECT_EQ(TextVisualizer::toDecimalText(0.000123), "1.23E-4");
    EXPECT_EQ(TextVisualizer::toDecimalText(0.0123), "0.0123");
    EXPECT_EQ(TextVisualizer::toDecimalText(-1.5), "-1.5");
    EXPECT_EQ(TextVisualizer::toDecimalText(0.0f), "0.0");
    EXPECT_EQ(TextVisualizer::toDecimalText(-0.0), "-0.0");
    EXPECT_EQ(TextVisualizer::toDecimalText(std::nan("")), "NaN");
    EXPECT_EQ(TextVisualizer::toDecimalText(std::numeric_limits<float>::infinity()), "Infinity");
    EXPECT_EQ(TextVisualizer::toDecimalText(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(TextVisualizerText, EnabledOnlyByTrueInAnyCase) {
    for (const auto& [value, enabled] : std::initializer_list<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"true", true}, {"TrUe", true}, {"yes", false}, {"", false}}) {
        platform::ScopedSystemProperty p(TextVisualizer::TEXT_PROPERTY, value);
        EXPECT_EQ(TextVisualizer::isEnabled(), enabled) << value.value_or("<missing>");
    }
}

TEST(TextVisualizerCreate, NeedsAClient) {
    EXPECT_THROW(TextVisualizer::create(nullptr), platform::NullPointerException);
}

// A client on dispatches it borrows, closed before any end event: once the
// client is gone the shared dispatch holds nothing of it, so the visualizer
// (whose output went with the client's scope) goes too and no later event
// under the client's old address can reach it.
TEST(TextVisualizerCreate, GoesFromASharedDispatchWithItsClient) {
    auto clientDispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto internalDispatch = std::make_shared<kelvra::KelvraDispatch>();
    auto timer = std::make_shared<util::NameableTimer>("visualizer test timer", true);
    // Looked up by the client's address, which outlives the client.
    const util::ReflectiveEventDispatch& registrations = *clientDispatch;
    std::weak_ptr<KelvraClient> weakClient;
    std::weak_ptr<TextVisualizer> weakView;
    const void* identity = nullptr;
    {
        std::ostringstream out;
        auto client = KelvraClient::create(clientDispatch, internalDispatch, timer);
        weakClient = client;
        // Taken while the client lives and used afterwards as a lookup key, without being
        // dereferenced.
        identity = static_cast<const kelvra::event::DownloadSource&>(*client).identity();
        // The returned shared pointer dies with this statement, so from here on the registration
        // in the dispatch is what keeps the visualizer alive.
        weakView = TextVisualizer::create(client, false, out, {});
        // Without this the checks after the scope would also pass if nothing had ever been
        // registered.
        ASSERT_TRUE(registrations.hasListeners(identity, "bytesReceived"));
        client->close();
    }
    EXPECT_TRUE(weakClient.expired());
    EXPECT_TRUE(weakView.expired());
    for (const char* name : {"bytesReceived", "connected", "verificationCompleted"})
        EXPECT_FALSE(registrations.hasListeners(identity, name)) << name;
    clientDispatch->close();
    internalDispatch->close();
    timer->cancel();
}

// A real download from a loopback origin: every received kibibyte is on the
// grid and the summary closes the record.
TEST(TextVisualizerDownload, RecordsARealDownload) {
    testsupport::TestOrigin origin;
    const std::string content(300000, 'k');
    origin.putContent("/file", content);
    auto client = KelvraClient::getInstance();
    const platform::URL url(origin.url("/file"));
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SimpleHeaderVerifier>(url));
    client->addSource(url);
    std::ostringstream out;
    auto v = TextVisualizer::create(client, false, out, {});
    client->schedule(util::Range(int64_t{0}, true));
    client->downloadOnDemand();
    // finishDownload() blocks, so it runs on another thread where the wait for it can be timed;
    // get() then passes on anything it threw.
    auto done = std::async(std::launch::async, [&] { client->finishDownload(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    client->getClientDispatch()->invokeAndWait([] {});
    const std::string text = out.str();

    EXPECT_EQ(v->getFileSize(), 300000);
    EXPECT_FALSE(v->isAttached());
    EXPECT_NE(text.find("\n       . -> " + url.toString()), std::string::npos) << text;
    EXPECT_NE(text.find("[.] 200 OK range=0-299999 rtt="), std::string::npos) << text;
    EXPECT_NE(text.find("Download Complete\n\nTime : "), std::string::npos) << text;
    EXPECT_NE(text.find("Overhead : " + std::to_string(v->getTotalReceived()) + "/300000 = "), std::string::npos)
        << text;
    // Grid lines (and the rest of a line after a message) hold only labels,
    // spaces and symbols up to their tail.
    int64_t symbols = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Cuts off the percentage and rate, which start with two spaces and a bracket. Without a
        // tail find() gives npos and the line stays whole.
        line = line.substr(0, line.find("  ["));
        // Skips announcements, messages and the summary, since each of their lines has a character
        // outside this set, such as the > of an announcement or the T of Time. Blank lines pass
        // and add nothing.
        if (line.find_first_not_of(" 0123456789KMG.") != std::string::npos) continue;
        for (char c : line) symbols += c == '.' ? 1 : 0;
    }
    EXPECT_EQ(symbols, v->getTotalReceived() / 1024);
    client->close();
}

}  // namespace
