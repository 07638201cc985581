/*
 * Checks how a peer leases its place at a gateway, with a loopback origin playing the gateway and
 * a clock the tests move by hand. Registering a service leads to a POST from the manager's queue,
 * whose answer is turned into a lease. The renewal is handed to a recording timer, which never
 * fires by itself: a test runs the stored task to start the next round. Because requests run off
 * the test's thread, tests wait for the timer's count before looking at what was sent or logged.
 * The last test drives the manifest set alone, with its own clock and store.
 */
#include "tandrix/gateway/GatewayLeaseManager.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "store/ObjectStore.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestOrigin.h"
#include "tandrix/gateway/ResourceManifestSet.h"
#include "util/QueuedExecutor.h"
#include "util/TimerTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using tandrix::gateway::GatewayLeaseManager;
using tandrix::gateway::ResourceManifestSet;
using testing::HasSubstr;
using testsupport::OriginReply;
using testsupport::OriginRequest;
using testsupport::TestOrigin;

namespace {

// Must equal the manager's logger name, or the captures below would see no warnings.
const char* MANAGER_LOGGER = "com.ravazivadazizod.tandrix.gateway.GatewayLeaseManager";
// Goes out as the first body line exactly as written here; the tests expect the placeholder
// unreplaced.
const std::string N2R_BASE = "http://@@X-OBSERVED_IP@@:8002/uri-res/I2R/";

// The cache's metadata store as the manifest reads it: its keys only.
class KeyStore : public store::ObjectStore<const net::EndToEndHeaders> {
public:
    std::set<std::string> keys;
    // Counts key-set copies, so a test can tell a fresh read of the store from an answer out of
    // the members already held.
    std::atomic<int> reads{0};
    bool failing = false;

    // The read is counted before the throw, so a failed attempt counts as well.
    KeySet keySetClone() override {
        ++reads;
        if (failing) throw platform::IOException("store closed");
        return keys;
    }
    void close() override {}
    bool containsKey(const std::string& key) override { return keys.count(key) != 0; }
    // The value look-ups answer null even for a key that containsKey() confirms; only the key
    // names carry meaning here.
    Value get(const std::string&) override { return nullptr; }
    std::shared_ptr<const store::AccessStatistics> getAccessStatistics(const std::string&) override { return nullptr; }
    EntryPtr getEntry(const std::string&) override { return nullptr; }
    Value link(const std::string&, const std::string&) override { return nullptr; }
    Value peek(const std::string&) override { return nullptr; }
    Value put(const std::string&, Value) override { return nullptr; }
    Value put(const std::string&, Value, EntryPtr, bool) override { return nullptr; }
    Value put(const std::string&, Value, EntryPtr) override { return nullptr; }
    KeySet randomKeySetClone(int32_t) override { return {}; }
    Value remove(const std::string&) override { return nullptr; }
    Value remove(const std::string&, bool) override { return nullptr; }
    int32_t size() override { return static_cast<int32_t>(keys.size()); }
};

// The renewals the manager asked for, run by hand.
struct Timer {
    struct Scheduled {
        std::shared_ptr<util::TimerTask> task;
        int64_t delay;
    };
    // The manager schedules from its queue's thread while the test polls count(), so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<Scheduled> scheduled;

    // The returned function keeps a pointer to this Timer, which therefore has to outlive the
    // manager it is given to.
    GatewayLeaseManager::Schedule schedule() {
        return [this](const std::shared_ptr<util::TimerTask>& task, int64_t delay) {
            std::lock_guard<std::mutex> lock(mutex);
            scheduled.push_back({task, delay});
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return scheduled.size();
    }
    // Returns a copy, so the caller runs the task with the lock released. An index out of range
    // throws.
    Scheduled at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return scheduled.at(i);
    }
};

// The manager is declared last and so is destroyed first, ahead of the timer and clock that its
// callbacks point to.
struct Fixture {
    TestOrigin advert;
    Timer timer;
    std::atomic<int64_t> clock{1000000000000};
    std::shared_ptr<durovoveziz::DurovoVezizContext> context = std::make_shared<durovoveziz::DurovoVezizContext>();
    std::shared_ptr<KeyStore> store = std::make_shared<KeyStore>();
    std::shared_ptr<GatewayLeaseManager> manager;

    // The time-out is a parameter so that a test with a silent gateway can fail fast instead of
    // waiting 30 seconds.
    explicit Fixture(int32_t readTimeoutMillis = 30000) {
        // Five keys, three of which are offered: the urn key is no http URL, and plain.bin has no
        // /uuid/ in its path.
        store->keys = {"http://a.example/uuid/1f0e", "http://b.example/uuid/77", "urn:sha1:ABCDEF",
                       "http://a.example/plain.bin", "https://c.example/x/uuid/9"};
        // The store goes in before the manifest set is used: a set that finds no store stays empty
        // until a minute of its clock has passed.
        context->setMetadataStore(store);
        GatewayLeaseManager::Options options;
        options.clock = [this] { return clock.load(); };
        options.schedule = timer.schedule();
        options.readTimeoutMillis = readTimeoutMillis;
        manager = GatewayLeaseManager::create(nullptr, N2R_BASE, std::make_shared<ResourceManifestSet>(context),
                                              options);
    }
    ~Fixture() { manager->close(); }

    // Setting a path again replaces its answer, which is how a test changes the grant between two
    // requests. The reply function runs once for each request.
    void answer(const std::string& path, std::function<OriginReply()> reply) {
        advert.setHandler(path, [reply](const OriginRequest&) -> std::optional<OriginReply> { return reply(); });
    }
};

}  // namespace

TEST(GatewayLeaseManager, PostsTheLeaseBodyAndRenewsAfterNinetyFivePercentOfTheLease) {
    Fixture f;
    f.answer("/advert", [] { return OriginReply::withStatus(200, "30000\r\n"); });
    f.manager->addGatewayAdvertBase(f.advert.url("/advert"));
    // Waits for the scheduled renewal, not for the request: the origin sees the request before the
    // manager has handled the answer.
    ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 1; }));
    auto requests = f.advert.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The peer base, the duration asked for (the manager is new: one minute),
    // then the offered resources (http keys with /uuid/), each line ended by
    // CR LF.
    EXPECT_EQ(requests[0].body, N2R_BASE + "\r\n60000\r\nhttp://a.example/uuid/1f0e\r\nhttp://b.example/uuid/77\r\n" +
                                    "https://c.example/x/uuid/9\r\n");
    // Granted 30000: the lease is a minute, renewed at 57000 ms.
    EXPECT_EQ(f.timer.at(0).delay, 57000);
    EXPECT_TRUE(f.manager->hasRenewal(f.advert.url("/advert")));

    // The renewal fires: the request goes out again, asking for the time
    // since the manager was made.
    f.clock += 2 * 86400000LL;
    // The new answer is in place before the task runs, since the renewal request may go out at
    // once.
    f.answer("/advert", [] { return OriginReply::withStatus(200, "3600000\n"); });
    f.timer.at(0).task->run();
    ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 2; }));
    // Two days are 172800000 ms, but the duration asked for stops at one day, 86400000.
    EXPECT_THAT(f.advert.requests().at(1).body, HasSubstr("\r\n86400000\r\n"));
    // An hour lies between a minute and the day asked for, so it stands: 95 percent of 3600000 is
    // 3420000.
    EXPECT_EQ(f.timer.at(1).delay, 3420000);
}

// Two bounds apply in turn. The duration asked for is the manager's age, held between a minute and
// a day; the grant is then held between a minute and that duration. At age 600000 a grant of
// 3600000 is cut to 600000, while 120000 stands, read from the first line only. A grant of -1 is a
// valid number and is raised to 60000, not treated as a failure.
TEST(GatewayLeaseManager, LeaseIsNeverLongerThanAskedNorShorterThanAMinute) {
    struct Case {
        int64_t age;      // since the manager was made
        std::string body; // the gateway's answer
        int64_t lease;    // granted, after the bounds
    } cases[] = {
        {10000, "30000", 60000},
        {600000, "3600000", 600000},
        {600000, "120000\r\nmore lines", 120000},
        {2 * 86400000LL, "999999999999", 86400000},
        {-5000, "70000", 60000},  // a clock that went back asks for a minute
        {600000, "-1", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Fixture f;
        const std::string body = c.body;
        f.answer("/advert", [body] { return OriginReply::withStatus(200, body); });
        // Moved after the fixture has made the manager, so the step is the manager's age.
        f.clock += c.age;
        // Calls the request directly on the test's thread, without queue or timer, to see the
        // bounded lease itself.
        EXPECT_EQ(f.manager->requestLease(f.advert.url("/advert"), f.manager->requestedDuration()), c.lease);
    }
}

// The delay of 285000 ms is 95 percent of five minutes. A body without any line is reported as
// null, an empty first line as nothing after the colon. With status 503 the number in the body is
// not used, however well it would parse.
TEST(GatewayLeaseManager, AFailedRequestIsWarnedAndTriedAgainAfter285Seconds) {
    struct Case {
        const char* name;
        std::function<OriginReply()> reply;
        const char* message;
    } cases[] = {
        {"blank before the digits", [] { return OriginReply::withStatus(200, " 30000\r\n"); },
         "Unable to parse response:  30000"},
        {"empty body", [] { return OriginReply::withStatus(200, ""); }, "Unable to parse response: null"},
        {"empty line", [] { return OriginReply::withStatus(200, "\r\n30000\r\n"); }, "Unable to parse response: "},
        {"not a number", [] { return OriginReply::withStatus(200, "soon"); }, "Unable to parse response: soon"},
        {"error status", [] { return OriginReply::withStatus(503, "60000"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testsupport::LogCapture warnings(MANAGER_LOGGER, log4cxx::Level::WARN_INT);
        f.answer("/advert", c.reply);
        const std::string service = f.advert.url("/advert");
        f.manager->addGatewayAdvertBase(service);
        ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 1; }));
        EXPECT_EQ(f.timer.at(0).delay, 285000);
        // Read as soon as the renewal is scheduled, so the test relies on the warning being logged
        // before the scheduling.
        ASSERT_EQ(warnings.lines().size(), 1u);
        EXPECT_THAT(warnings.lines()[0], HasSubstr("Unable to request lease from '" + service + "':" + c.message));
    }
}

TEST(GatewayLeaseManager, OneSilentGatewayDoesNotHoldBackTheOthers) {
    // 300 ms of read time-out, far below the minute the silent gateway waits.
    Fixture f(300);
    // One gateway never answers; one sends an endless first line; one is fine.
    f.answer("/silent", [] {
        auto r = OriginReply::withStatus(200, "30000\r\n");
        r.faults.delayBeforeHeaders = std::chrono::milliseconds(60000);
        return r;
    });
    f.answer("/endless", [] {
        auto r = OriginReply::withStatus(200, std::string(8192, '7'));
        // The body has no line break and stalls after 4196 of its 8192 bytes, so neither the end
        // of the line nor the end of the body arrives.
        r.faults.stallAfterBytes = 4096 + 100;
        return r;
    });
    f.answer("/good", [] { return OriginReply::withStatus(200, "600000\r\n"); });
    f.manager->addGatewayAdvertBase(f.advert.url("/silent"));
    f.manager->addGatewayAdvertBase(f.advert.url("/endless"));
    f.manager->addGatewayAdvertBase(f.advert.url("/good"));
    ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 3; }));
    EXPECT_EQ(f.timer.at(0).delay, 285000);
    EXPECT_EQ(f.timer.at(1).delay, 285000);
    // The good gateway is expected last, so the requests are handled in the order of registration.
    // Its 600000 is cut to the 60000 a new manager asks for, hence 57000.
    EXPECT_EQ(f.timer.at(2).delay, 57000);
}

TEST(GatewayLeaseManager, RegisteringTwiceStartsOneCycleAndUnknownServicesAreNotAsked) {
    Fixture f;
    testsupport::LogCapture warnings(MANAGER_LOGGER, log4cxx::Level::WARN_INT);
    f.answer("/advert", [] { return OriginReply::withStatus(200, "60000"); });
    const std::string service = f.advert.url("/advert");
    f.manager->addGatewayAdvertBase(service);
    f.manager->addGatewayAdvertBase(service);
    ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 1; }));
    // This service was never registered: it yields a warning, and neither a request nor a renewal.
    f.manager->createLease(f.advert.url("/unknown"));
    // Once the queue has run dry, one request went out.
    f.manager->getRenewalQueue().shutdown();
    // Waiting for the queue to end makes the counts below final. The recorded renewal is not run,
    // so it adds no request.
    ASSERT_TRUE(f.manager->getRenewalQueue().awaitTermination(10000));
    EXPECT_EQ(f.advert.requestCount(), 1u);
    EXPECT_EQ(f.timer.count(), 1u);
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0], "Nothing known about '" + f.advert.url("/unknown") + "': can't renew it");
}

TEST(GatewayLeaseManager, ACachedKeyWithALineBreakIsLeftOutOfTheRequest) {
    Fixture f;
    testsupport::LogCapture warnings(MANAGER_LOGGER, log4cxx::Level::WARN_INT);
    // Taken as it was, the key would add a resource of its own making.
    f.store->keys = {"http://a.example/uuid/1f0e", "http://x.example/uuid/5\r\nhttp://victim.example/uuid/6"};
    f.answer("/advert", [] { return OriginReply::withStatus(200, "60000\r\n"); });
    f.manager->addGatewayAdvertBase(f.advert.url("/advert"));
    ASSERT_TRUE(testsupport::eventually([&] { return f.timer.count() == 1; }));
    ASSERT_EQ(f.advert.requests().size(), 1u);
    EXPECT_EQ(f.advert.requests()[0].body, N2R_BASE + "\r\n60000\r\nhttp://a.example/uuid/1f0e\r\n");
    EXPECT_EQ(f.timer.at(0).delay, 57000);
    // The line break appears escaped as %0D%0A, which keeps the warning itself on one line.
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"Not offering a resource that is not one line of text: "
                                       "http://x.example/uuid/5%0D%0Ahttp://victim.example/uuid/6"});
}

TEST(ResourceManifestSet, OffersUuidUrlsAndReadsTheStoreAtMostOnceAMinute) {
    auto context = std::make_shared<durovoveziz::DurovoVezizContext>();
    int64_t clock = 5000;
    ResourceManifestSet set(context, [&] { return clock; });
    {
        testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.gateway.ResourceManifestSet");
        // This first look finds no store, yet it counts as an update: the next one is due at 5000
        // + 60000 = 65000.
        EXPECT_EQ(set.size(), 0u);
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{"tried to update before MDS was ready in context"});
    }
    auto store = std::make_shared<KeyStore>();
    store->keys = {"http://a.example/uuid/1", "urn:uuid:0b6c", "http://a.example/file", "HTTP://a.example/uuid/2",
                   "https://b.example/uuid/3"};
    context->setMetadataStore(store);
    clock += 59999;
    EXPECT_EQ(set.size(), 0u);  // not due yet
    clock += 1;
    EXPECT_EQ(set.members(), (std::set<std::string>{"http://a.example/uuid/1", "https://b.example/uuid/3"}));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(store->reads.load(), 1);
    clock -= 100000;  // the clock went back: the members stay
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(store->reads.load(), 1);
    // The clock is now 165000, which is 100000 past the last read, so a new read is due.
    clock += 200000;
    store->failing = true;
    // A failed read empties the set; the earlier members are not kept.
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(store->reads.load(), 2);
}
