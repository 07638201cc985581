/*
 * Feeds gateway answers to the discovery source and checks which locations come out as events,
 * what is logged and how closing behaves. An enqueued lookup goes to a worker, which fetches the
 * gateway URL, splits the answer into lines and fires one event per good URL on the bus, where
 * Recorder collects it. Tests that use enqueue therefore poll the recorder before they judge the
 * outcome. readAnswer and query are also called directly on the test's thread, where no waiting is
 * needed. The last test checks a separate event type by itself.
 */
#include "mesh/NameToLocationsDiscoverySource.h"

#include "mesh/DiscoveryEvent.h"
#include "mesh/DiscoveryListener.h"
#include "mesh/ResourceTrackerEvent.h"
#include "mesh/Urn.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "util/ReflectiveEventDispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace {

using mesh::DiscoveryEvent;
using mesh::NameToLocationsDiscoverySource;
using testsupport::eventually;

constexpr const char* LOGGER = "com.ravazivadazizod.mesh.NameToLocationsDiscoverySource";

// Events arrive on another thread than the test's, so both lists are guarded by one mutex and
// handed out as copies.
class Recorder : public mesh::DiscoveryListener {
public:
    void sourceDiscovered(const DiscoveryEvent& e) override {
        std::lock_guard lock(mutex_);
        // The text and the source are added under the same lock, so equal indexes in the two lists
        // belong to the same event.
        events_.push_back(e.toString());
        sources_.push_back(e.getSource());
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<const void*> sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    // Kept as bare addresses for comparison; they are not dereferenced.
    std::vector<const void*> sources_;
};

// The lines one logger writes at info level while it lives.
class InfoLog {
public:
    // The old level is read in the initializer list, before the body changes it. This relies on
    // logger_ being declared ahead of level_.
    InfoLog() : logger_(platform::Logging::getLogger(LOGGER)), level_(logger_->getLevel()), capture_(LOGGER, log4cxx::Level::INFO_INT) {
        logger_->setLevel(log4cxx::Level::getInfo());
    }
    // Loggers are shared by the whole process, so a level left at info would carry over into later
    // tests.
    ~InfoLog() { logger_->setLevel(level_); }
    std::vector<std::string> lines() const { return capture_.lines(); }

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr level_;
    testsupport::LogCapture capture_;
};

// Runs the line parser on a string, without gateway, worker or bus, and returns the accepted
// locations in the order of the callbacks.
std::vector<std::string> locationsIn(const std::string& answer) {
    platform::ByteArrayInputStream in(answer);
    std::vector<std::string> found;
    NameToLocationsDiscoverySource::readAnswer(in, [&](const std::string& l) { found.push_back(l); });
    return found;
}

TEST(NameToLocationsDiscoverySourceTest, AGatewayAnswerGivesOneEventPerGoodUrlInAnswerOrder) {
    testsupport::TestOrigin gateway;
    gateway.putContent("/n2l", "# locations of urn:x\n\nnot a url at all\nhttp://127.0.0.2:8002/a\r\nhttp://127.0.0.3/b",
                       "text/plain");
    auto bus = std::make_shared<util::ReflectiveEventDispatch>();
    InfoLog info;
    NameToLocationsDiscoverySource source(bus);
    auto listener = std::make_shared<Recorder>();
    source.addDiscoveryListener(listener);
    // Adding a listener does not start the bus. The test makes no start call of its own, so the
    // events further down also show that a lookup gets it running.
    EXPECT_EQ(bus->getState(), util::ReflectiveEventDispatch::VIRGIN);
    source.enqueue(std::string("urn:x"), gateway.url("/n2l"));
    // A second lookup with no URN runs after the first one, on the same worker.
    gateway.putContent("/n2l2", "http://127.0.0.4/c\n", "text/plain");
    source.enqueue(std::nullopt, gateway.url("/n2l2"));
    // Three events are the two good URLs of the first answer and the one of the second. The exact
    // comparison below then fixes their order across both lookups.
    ASSERT_TRUE(eventually([&] { return listener->events().size() == 3; }));
    EXPECT_EQ(listener->events(), (std::vector<std::string>{
                                      "DiscoveryEvent[urn=urn:x,url=http://127.0.0.2:8002/a]",
                                      "DiscoveryEvent[urn=urn:x,url=http://127.0.0.3/b]",
                                      "DiscoveryEvent[urn=null,url=http://127.0.0.4/c]",
                                  }));
    // The event stores the address of the DiscoverySource base, so the cast is needed: a base
    // subobject can lie at another address than the full object.
    for (const void* s : listener->sources()) EXPECT_EQ(s, static_cast<const mesh::DiscoverySource*>(&source));
    // The blank line counts as a bad URL and is logged with nothing after the colon, while the
    // line starting with '#' is skipped without a log entry.
    EXPECT_EQ(info.lines(), (std::vector<std::string>{"Discarding bad URL from gateway: ",
                                                      "Discarding bad URL from gateway: not a url at all"}));
    source.close();
    bus->close();
}

TEST(NameToLocationsDiscoverySourceTest, AnswerLinesEndAtLfCrOrCrLfAndOverlongLinesAreDropped) {
    struct Case {
        std::string answer;
        std::vector<std::string> locations;
    };
    const std::string longUrl = "http://h/" + std::string(NameToLocationsDiscoverySource::MAX_LINE_LENGTH, 'x');
    // The rows cover an empty answer, mixed line ends with a last line that has none, comment and
    // blank lines, and URLs that are refused: "mailto-ish" has no scheme and port 99999 is above
    // 65535. The last row shows that reading resumes at the line after an overlong one.
    const Case cases[] = {
        {"", {}},
        {"http://a/\rhttp://b/\r\nhttp://c/\n\nhttp://d/", {"http://a/", "http://b/", "http://c/", "http://d/"}},
        {"#http://commented/\n  \nhttp://ok/\n", {"http://ok/"}},
        {"ftp://f/x\nfile:/tmp/x\nmailto-ish\nhttp://h:99999/\n", {"ftp://f/x", "file:/tmp/x"}},
        {longUrl + "\nhttp://after/\n", {"http://after/"}},
    };
    // The answer is cut to 60 characters in the failure message because the overlong case would
    // flood it.
    for (const Case& c : cases) EXPECT_EQ(locationsIn(c.answer), c.locations) << c.answer.substr(0, 60);
}

TEST(NameToLocationsDiscoverySourceTest, FailedLookupsAreLoggedAndTheNextOneRuns) {
    testsupport::TestOrigin gateway;
    gateway.putContent("/ok", "http://127.0.0.2/x\n", "text/plain");
    testsupport::LogCapture warnings(LOGGER);
    auto bus = std::make_shared<util::ReflectiveEventDispatch>();
    NameToLocationsDiscoverySource source(bus);
    auto listener = std::make_shared<Recorder>();
    source.addDiscoveryListener(listener);
    source.enqueue(std::nullopt, gateway.url("/missing"));
    source.enqueue(std::nullopt, "no-scheme");
    source.enqueue(std::nullopt, gateway.url("/ok"));
    // Lookups run one after another, so the event of the third one proves that both failures
    // before it have been logged.
    ASSERT_TRUE(eventually([&] { return listener->events().size() == 1; }));
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 is a starts-with test. The reason after the colon is
    // left open here, as it comes from the failed fetch.
    EXPECT_EQ(lines[0].rfind("Unable to N2Ls on '" + gateway.url("/missing") + "':", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Unable to N2Ls on 'no-scheme':no protocol: no-scheme");
    source.close();
    bus->close();
}

TEST(NameToLocationsDiscoverySourceTest, ReportsOnAClosedBusAreDroppedWithAWarning) {
    testsupport::TestOrigin gateway;
    gateway.putContent("/two", "http://127.0.0.2/x\nhttp://127.0.0.3/y\n", "text/plain");
    testsupport::LogCapture warnings(LOGGER);
    auto bus = std::make_shared<util::ReflectiveEventDispatch>();
    bus->close();
    NameToLocationsDiscoverySource source(bus);
    // query runs the lookup on the calling thread, so the warnings are complete when it returns.
    // The answer has two URLs and each report is refused separately, hence two equal lines.
    source.query(std::nullopt, gateway.url("/two"));
    EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"Fired report against non-running ReflectiveEventDispatch",
                                                          "Fired report against non-running ReflectiveEventDispatch"}));
}

TEST(NameToLocationsDiscoverySourceTest, CloseDropsPendingLookupsAndInterruptsTheRunningOne) {
    testsupport::TestOrigin gateway;
    testsupport::OriginResource stalled = testsupport::OriginResource::of("http://127.0.0.2/x\n" + std::string(1000, '#'));
    // The first line takes 19 bytes with its line feed, so it gets through whole and can be
    // reported while the rest of the answer is held back.
    stalled.faults.stallAfterBytes = 20;  // the first line, then nothing
    gateway.put("/stall", stalled);
    gateway.putContent("/later", "http://127.0.0.9/never\n", "text/plain");
    auto listener = std::make_shared<Recorder>();
    // Without a bus argument the source creates its own, which createdRed reports and which close
    // must then shut down as well.
    auto source = std::make_unique<NameToLocationsDiscoverySource>();
    EXPECT_TRUE(source->createdRed());
    source->addDiscoveryListener(listener);
    source->enqueue(std::nullopt, gateway.url("/stall"));
    for (int i = 0; i < 5; ++i) source->enqueue(std::nullopt, gateway.url("/later"));
    // The first event shows that the worker is inside the stalled answer. Closing earlier could
    // drop this lookup while still pending and would not test the interruption.
    ASSERT_TRUE(eventually([&] { return listener->events().size() == 1; }));
    testsupport::LogCapture warnings(LOGGER);
    const auto start = std::chrono::steady_clock::now();
    source->close();
    // Well inside the connection's read time-out: the interruption woke it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(source->isClosed());
    EXPECT_FALSE(source->getReflectiveEventDispatch()->isRunning());
    // The one request is the stalled one: none of the five pending lookups reached the gateway.
    EXPECT_EQ(gateway.requestCount(), 1u);
    EXPECT_TRUE(warnings.lines().empty());
    // A late enqueue is no error for the caller: it logs a warning and returns.
    source->enqueue(std::nullopt, gateway.url("/later"));
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Lookup dropped: the discovery source is closed"});
    // Destroying a source that is already closed must work and must not deliver anything more.
    source.reset();
    EXPECT_EQ(listener->events().size(), 1u);
}

TEST(ResourceTrackerEventTest, CarriesItsUrnAndLocation) {
    // The event needs just an address as its source, so a local int will do.
    int source = 0;
    const mesh::ResourceTrackerEvent e(&source, mesh::Urn("sha1", "ABC"), std::string("http://h/x"));
    EXPECT_EQ(e.getUrn().toString(), "urn:sha1:ABC");
    EXPECT_EQ(e.getLocation(), std::optional<std::string>("http://h/x"));
    EXPECT_EQ(mesh::ResourceTrackerEvent(&source, mesh::Urn("a", "b"), std::nullopt).toString(),
              "ResourceTrackerEvent[urn=urn:a:b,location=null]");
}

}  // namespace
