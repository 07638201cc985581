// The settings of one download: defaults, the process-wide fallback, the
// conversions, when cached values are read again, the shared throttle, the
// default request headers and the timer.

#include "kelvra/KelvraContext.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "throttle/Throttle.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kelvra::KelvraContext;
using platform::ScopedSystemProperty;

// Checks how a context looks up a setting: its own value first, then the system property, then a
// built-in default. Typed getters keep what they parsed until setProperty or invalidateCached, so
// the tests read, change and read again to tell a cached value from a fresh one. The throttle and
// the header snapshot are compared by pointer, because sharing one object is part of what they
// promise. The fixture clears the keys listed here, and the defaults test matches their number
// against getters(), so a new cached setting belongs in both lists.
const std::vector<std::string> CACHED_KEYS{
    KelvraContext::ON_DEMAND,          KelvraContext::FAIL_SAFE,           KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES,
    KelvraContext::MAX_DOWNLOAD_RATE,  KelvraContext::DOWNLOAD_STALL_TIME, KelvraContext::CONNECT_STALL_TIME,
    KelvraContext::AVERAGE_SLOTS,      KelvraContext::MAX_SLOTS,           KelvraContext::MAX_RETRIES,
    KelvraContext::MAX_STALLS_PER_RETRY, KelvraContext::RETRY_INTERVAL,    KelvraContext::SCHEDULE_REFRESH_INTERVAL,
    KelvraContext::DUMP_HEADERS};

// Every test starts without kelvra.* system properties and leaves none behind.
class KelvraContextTest : public ::testing::Test {
protected:
    // The properties are cleared before the context is built, so no value from the surrounding
    // process can reach it, whether at construction or at a later read.
    KelvraContextTest() {
        for (const std::string& key : CACHED_KEYS) cleared_.push_back(std::make_unique<ScopedSystemProperty>(key, std::nullopt));
        timer = std::make_shared<util::NameableTimer>("KelvraContextTest", true);
        context = std::make_unique<KelvraContext>(timer);
    }
    ~KelvraContextTest() override { timer->cancel(); }

    // Declared first and so destroyed last: the context and the timer are gone before the cleared
    // properties come to the end of their scope.
    std::vector<std::unique_ptr<ScopedSystemProperty>> cleared_;
    std::shared_ptr<util::NameableTimer> timer;
    std::unique_ptr<KelvraContext> context;
};

// Each cached setting as text, so one table covers every type.
struct Getter {
    const char* key;
    std::function<std::string(KelvraContext&)> read;
    // The default as std::to_string prints it: "0" for a false boolean, but "0.000000" for the
    // rate, which is a double.
    std::string defaultText;
};

const std::vector<Getter>& getters() {
    // Built at the first call and then shared, so the key pointers stay the same for the whole
    // run; the comparison of keys in the defaults test relies on that.
    static const std::vector<Getter> table{
        {KelvraContext::ON_DEMAND, [](KelvraContext& c) { return std::to_string(c.isOnDemand()); }, "0"},
        {KelvraContext::FAIL_SAFE, [](KelvraContext& c) { return std::to_string(c.isFailSafe()); }, "0"},
        {KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES,
         [](KelvraContext& c) { return std::to_string(c.getScheduleNonAuthoritativeSources()); }, "0"},
        {KelvraContext::DUMP_HEADERS, [](KelvraContext& c) { return std::to_string(c.dumpHeadersEnabled()); }, "0"},
        {KelvraContext::MAX_DOWNLOAD_RATE, [](KelvraContext& c) { return std::to_string(c.getMaxDownloadRate()); },
         std::to_string(0.0)},
        {KelvraContext::DOWNLOAD_STALL_TIME, [](KelvraContext& c) { return std::to_string(c.getDownloadStallTime()); },
         "30000"},
        {KelvraContext::CONNECT_STALL_TIME, [](KelvraContext& c) { return std::to_string(c.getConnectStallTime()); },
         "30000"},
        {KelvraContext::AVERAGE_SLOTS, [](KelvraContext& c) { return std::to_string(c.getAverageSlots()); }, "4"},
        {KelvraContext::MAX_SLOTS, [](KelvraContext& c) { return std::to_string(c.getMaxSlots()); }, "20"},
        {KelvraContext::MAX_RETRIES, [](KelvraContext& c) { return std::to_string(c.getMaxRetries()); }, "3"},
        {KelvraContext::MAX_STALLS_PER_RETRY, [](KelvraContext& c) { return std::to_string(c.getMaxStallsPerRetry()); },
         "5"},
        {KelvraContext::RETRY_INTERVAL, [](KelvraContext& c) { return std::to_string(c.getRetryInterval()); }, "10000"},
        {KelvraContext::SCHEDULE_REFRESH_INTERVAL,
         [](KelvraContext& c) { return std::to_string(c.getScheduleRefreshInterval()); }, "5000"},
    };
    return table;
}

TEST_F(KelvraContextTest, EverySettingHasItsDefaultAndReadsItsOwnKey) {
    // Only the counts are compared. This catches a setting added to one list and forgotten in the
    // other, but not two lists of equal length that name different keys.
    ASSERT_EQ(CACHED_KEYS.size(), getters().size());
    for (const Getter& g : getters()) EXPECT_EQ(g.defaultText, g.read(*context)) << g.key;

    // Each getter reads its own key and no other: a value for one key moves
    // only that getter off its default.
    const std::string booleanValue = "true";
    for (const Getter& changed : getters()) {
        // A new context for each key, since a value left from the previous round would move a
        // second getter off its default.
        KelvraContext fresh(timer);
        // A default of "0" marks a boolean. That works because the rate's default prints with
        // decimals and no integer setting defaults to 0; an integer setting that did would be
        // given "true" here and fail.
        const bool isBoolean = changed.defaultText == "0";
        // 7 differs from every numeric default in the table, so a getter that ignored its key
        // could not pass by chance.
        fresh.setProperty(changed.key, isBoolean ? booleanValue : "7");
        for (const Getter& g : getters()) {
            std::string expected = g.defaultText;
            // This compares pointers, not text. Both sides come from the same table, so the
            // addresses are equal exactly when both loops stand at the same entry.
            if (g.key == changed.key) {
                expected = isBoolean ? "1" : (g.key == std::string(KelvraContext::MAX_DOWNLOAD_RATE) ? std::to_string(7.0) : "7");
            }
            EXPECT_EQ(expected, g.read(fresh)) << "set " << changed.key << ", read " << g.key;
        }
    }
}

TEST_F(KelvraContextTest, TheDownloadsOwnValueComesBeforeTheProcessWideOne) {
    ScopedSystemProperty processWide(KelvraContext::MAX_SLOTS, "8");
    KelvraContext fresh(timer);
    EXPECT_EQ(8, fresh.getMaxSlots());
    EXPECT_EQ("8", fresh.getProperty(KelvraContext::MAX_SLOTS));

    // The result is the download's own previous value. The 8 that was in force came from the
    // process, so nothing is returned here; the next call returns "2".
    EXPECT_EQ(std::nullopt, fresh.setProperty(KelvraContext::MAX_SLOTS, "2"));
    EXPECT_EQ(2, fresh.getMaxSlots());
    EXPECT_EQ(std::optional<std::string>("2"), fresh.setProperty(KelvraContext::MAX_SLOTS, "3"));
    EXPECT_EQ(3, fresh.getMaxSlots());
    EXPECT_EQ(std::nullopt, fresh.getProperty("kelvra.noSuchSetting"));
}

TEST_F(KelvraContextTest, CachedValuesAreReadAgainOnlyAfterAChange) {
    // These two reads fill the cache. Without them the 20 expected after the process-wide change
    // would prove nothing.
    EXPECT_EQ(20, context->getMaxSlots());
    EXPECT_EQ(10000, context->getRetryInterval());
    ScopedSystemProperty slots(KelvraContext::MAX_SLOTS, "8");
    ScopedSystemProperty retry(KelvraContext::RETRY_INTERVAL, "500");
    EXPECT_EQ(20, context->getMaxSlots()) << "a process-wide change is not seen before the next change";

    // Setting any key drops all cached values, even a key that no getter reads, so both
    // process-wide changes show up together.
    context->setProperty("unrelated.key", "x");
    EXPECT_EQ(8, context->getMaxSlots());
    EXPECT_EQ(500, context->getRetryInterval());

    ScopedSystemProperty slotsAgain(KelvraContext::MAX_SLOTS, "9");
    // Has the same effect on cached values as setProperty but stores nothing, which is how a
    // process-wide change is picked up without touching the download's own table.
    context->invalidateCached();
    EXPECT_EQ(9, context->getMaxSlots());
}

TEST_F(KelvraContextTest, OnlyTrueInAnyCaseIsTrue) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {{"true", true},   {"TRUE", true}, {"True", true},   {"tRuE", true},  {"yes", false},
                          {"1", false},     {"false", false}, {"", false},    {" true", false}, {"true ", false},
                          {"truee", false}, {"on", false}};
    for (const Case& c : cases) {
        // Setting the value also drops the cached one, so each row is parsed anew and cannot
        // inherit the answer of the row before.
        context->setProperty(KelvraContext::ON_DEMAND, c.text);
        EXPECT_EQ(c.expected, context->isOnDemand()) << '"' << c.text << '"';
    }
}

TEST_F(KelvraContextTest, MalformedNumbersReadAsTheDefault) {
    struct Case {
        const char* text;
        int32_t slots;  // kelvra.maxSlots, signed 32-bit
        int64_t retry;  // kelvra.retryInterval, signed 64-bit
        double rate;    // kelvra.maxDownloadRate
    };
    // Each text goes through all three parsers, which differ in range and in what they accept.
    // 2147483648 is one above the 32-bit maximum: the slots fall back to 20 instead of wrapping or
    // being clamped, while the 64-bit interval and the rate take it as it is. A well-formed
    // negative number such as -1 is not malformed and comes back unchanged.
    const Case cases[] = {
        {"12", 12, 12, 12.0},
        {"+12", 12, 12, 12.0},
        {"-1", -1, -1, -1.0},
        {"abc", 20, 10000, 0.0},
        {"", 20, 10000, 0.0},
        {" 12", 20, 10000, 12.0},  // blanks only around the rate are allowed
        {"12 ", 20, 10000, 12.0},
        {"1.5", 20, 10000, 1.5},
        {"2147483647", 2147483647, 2147483647, 2147483647.0},
        {"2147483648", 20, 2147483648LL, 2147483648.0},  // too big for 32 bits
        {"9223372036854775808", 20, 10000, 9223372036854775808.0},
        {"+-3", 20, 10000, 0.0},
        {"0x10", 20, 10000, 0.0},
        {"nan", 20, 10000, 0.0},  // a rate must be a finite number
        {"inf", 20, 10000, 0.0},
        {"1e400", 20, 10000, 0.0},
    };
    for (const Case& c : cases) {
        context->setProperty(KelvraContext::MAX_SLOTS, c.text);
        context->setProperty(KelvraContext::RETRY_INTERVAL, c.text);
        context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, c.text);
        EXPECT_EQ(c.slots, context->getMaxSlots()) << '"' << c.text << '"';
        EXPECT_EQ(c.retry, context->getRetryInterval()) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(c.rate, context->getMaxDownloadRate()) << '"' << c.text << '"';
    }
}

TEST_F(KelvraContextTest, AMalformedValueIsCuredBySettingAValidOne) {
    context->setProperty(KelvraContext::RETRY_INTERVAL, "soon");
    EXPECT_EQ(10000, context->getRetryInterval());
    // The second read gives the default again: a failed parse neither throws nor leaves a
    // different value behind for later calls.
    EXPECT_EQ(10000, context->getRetryInterval());
    context->setProperty(KelvraContext::RETRY_INTERVAL, "250");
    EXPECT_EQ(250, context->getRetryInterval());
}

TEST_F(KelvraContextTest, NoThrottleUnlessTheRateIsPositive) {
    // The last entry is not a number, so it reads as the default rate 0.0 and gives no throttle
    // for the same reason as "0".
    for (const char* rate : {"0", "0.0", "-2.5", "none"}) {
        context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, rate);
        EXPECT_EQ(nullptr, context->getInboundThrottle()) << rate;
    }
    EXPECT_EQ(nullptr, KelvraContext(timer).getInboundThrottle());
}

TEST_F(KelvraContextTest, OneThrottleIsSharedUntilTheRateItselfChanges) {
    context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, "2.5");
    auto first = context->getInboundThrottle();
    ASSERT_NE(nullptr, first);
    EXPECT_DOUBLE_EQ(2.5, first->getMaxRate());
    EXPECT_EQ(first, context->getInboundThrottle());

    // Other settings change while requests hold the throttle: a second bucket
    // at the same rate would double the download's cap.
    context->setProperty(KelvraContext::MAX_SLOTS, "2");
    context->setProperty(KelvraContext::SCHEDULE_NON_AUTHORITATIVE_SOURCES, "true");
    context->invalidateCached();
    EXPECT_EQ(first, context->getInboundThrottle());
    // This drops the cached rate, but 2.50 parses to the same double as 2.5. The throttle is kept
    // or replaced by the number, not by the text.
    context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, "2.50");
    EXPECT_EQ(first, context->getInboundThrottle()) << "the same rate in other words";

    context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, "5");
    auto second = context->getInboundThrottle();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_DOUBLE_EQ(5.0, second->getMaxRate());
    EXPECT_DOUBLE_EQ(2.5, first->getMaxRate()) << "requests holding the old one keep it as it was";

    // Going back to zero has to withdraw the existing throttle, not just refrain from making a new
    // one.
    context->setProperty(KelvraContext::MAX_DOWNLOAD_RATE, "0");
    EXPECT_EQ(nullptr, context->getInboundThrottle());
}

TEST_F(KelvraContextTest, AProcessWideRateChangeTakesEffectAtTheNextInvalidation) {
    ScopedSystemProperty rate(KelvraContext::MAX_DOWNLOAD_RATE, "1");
    KelvraContext fresh(timer);
    auto first = fresh.getInboundThrottle();
    ASSERT_NE(nullptr, first);
    // Nested over the value 1 and destroyed before it, so the properties unwind in reverse order.
    ScopedSystemProperty faster(KelvraContext::MAX_DOWNLOAD_RATE, "3");
    // The rate is cached like the other settings, so the old throttle stays until something
    // invalidates it.
    EXPECT_EQ(first, fresh.getInboundThrottle());
    fresh.invalidateCached();
    auto second = fresh.getInboundThrottle();
    ASSERT_NE(nullptr, second);
    EXPECT_DOUBLE_EQ(3.0, second->getMaxRate());
}

TEST_F(KelvraContextTest, DefaultHeadersHoldOnlyTheUserAgent) {
    net::HttpHeadersImpl a = KelvraContext::getDefaultHeaders();
    net::HttpHeadersImpl b = context->getDefaultHeaders();
    ASSERT_EQ(1, a.size());
    // Asked for in lower case on purpose: header names match whatever their case.
    EXPECT_EQ(KelvraContext::getUserAgent(), a.getHeader("user-agent"));
    EXPECT_EQ(a.getHeader("User-Agent"), b.getHeader("User-Agent"));
    // Distinct sets: changing one leaves the other alone.
    a.addHeader("X-Test", "1");
    EXPECT_EQ(std::nullopt, b.getHeader("X-Test"));

    // Put together from the running platform's properties, so the test holds on any system. The
    // version is written out here and has to change along with the one in the user agent.
    const std::string expected = std::string("Kelvra/2.7.2_01 (") + KelvraContext::HOME_PAGE_URL + "; " +
                                 *platform::SystemProperties::getProperty("os.arch") + "; " +
                                 *platform::SystemProperties::getProperty("os.name") + ")";
    EXPECT_EQ(expected, KelvraContext::getUserAgent());
}

TEST_F(KelvraContextTest, RequestHeadersStartAsTheDefaultsAndChangeUnderTheirLock) {
    // Taken before the update to show that the getter hands out an independent copy.
    net::HttpHeadersImpl before = context->getRequestHeaders();
    EXPECT_EQ(KelvraContext::getUserAgent(), before.getHeader("User-Agent"));
    EXPECT_EQ(1, before.size());

    context->updateRequestHeaders([](net::HttpHeadersImpl& h) {
        h.setHeader("X-Scheduled-Ranges", "bytes=0-99");
        // addHeader appends a second value where setHeader would replace the first. The comma
        // inside it does not split it: getHeaders returns two values, in the order they were
        // added.
        h.addHeader("X-Scheduled-Ranges", "bytes=500-599,700-");
    });
    auto after = context->getRequestHeaders().getHeaders("X-Scheduled-Ranges");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((std::vector<std::string>{"bytes=0-99", "bytes=500-599,700-"}), *after);
    EXPECT_EQ(1, before.size()) << "a copy taken earlier does not change";
}

TEST_F(KelvraContextTest, RequestsBetweenTwoChangesShareOneSnapshotThatLaterChangesLeaveAlone) {
    const auto first = context->getRequestHeadersSnapshot();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(KelvraContext::getUserAgent(), first->getHeader("User-Agent"));
    // Pointer equality is the point: equal contents in a new object would fail here.
    EXPECT_EQ(first, context->getRequestHeadersSnapshot()) << "no change, no new copy";

    context->updateRequestHeaders([](net::HttpHeadersImpl& h) { h.setHeader("X-Scheduled-Ranges", "bytes=0-99"); });
    const auto second = context->getRequestHeadersSnapshot();
    ASSERT_NE(first, second);
    EXPECT_EQ(std::optional<std::string>("bytes=0-99"), second->getHeader("X-Scheduled-Ranges"));
    EXPECT_EQ(std::nullopt, first->getHeader("X-Scheduled-Ranges")) << "a request's headers never change under it";

    // A change that fails part way has still changed the set: the next
    // snapshot shows what it did.
    EXPECT_THROW(context->updateRequestHeaders([](net::HttpHeadersImpl& h) {
        h.setHeader("X-Scheduled-Ranges", "bytes=100-199");
        throw std::runtime_error("fails after the change");
    }),
                 std::runtime_error);
    // A snapshot renewed only after a successful update would still show bytes=0-99 here.
    EXPECT_EQ(std::optional<std::string>("bytes=100-199"),
              context->getRequestHeadersSnapshot()->getHeader("X-Scheduled-Ranges"));
    EXPECT_EQ(std::optional<std::string>("bytes=0-99"), second->getHeader("X-Scheduled-Ranges"));
}

TEST_F(KelvraContextTest, TheTimerIsTheOneGivenOrADaemonOfItsOwn) {
    EXPECT_EQ(timer, context->getTimer());
    // An explicit null timer is refused and does not fall back to a timer of the context's own;
    // only the constructor without arguments makes one.
    EXPECT_THROW(KelvraContext(std::shared_ptr<util::NameableTimer>()), platform::NullPointerException);

    KelvraContext own;
    ASSERT_NE(nullptr, own.getTimer());
    EXPECT_NE(timer, own.getTimer());
    EXPECT_TRUE(own.getTimer()->getThread()->isDaemon());
    EXPECT_EQ(KelvraContext::TIMER_NAME, own.getTimer()->getThread()->getName());
}

TEST_F(KelvraContextTest, UncachedDiskSettingsAreReadStraightFromTheTables) {
    // This key is not in CACHED_KEYS, so the fixture does not clear it; the check relies on the
    // process running without it.
    EXPECT_EQ(std::nullopt, context->getProperty(KelvraContext::BLACKHOLE_DISK));
    ScopedSystemProperty blackhole(KelvraContext::BLACKHOLE_DISK, "true");
    // The process-wide value is seen at once, with no setProperty or invalidateCached in between,
    // unlike the values behind the typed getters.
    EXPECT_EQ("true", context->getProperty(KelvraContext::BLACKHOLE_DISK));
    context->setProperty(KelvraContext::PROFILE_DISK, "TRUE");
    // getProperty returns the text as it was set; case is ignored only where a getter turns it
    // into a boolean.
    EXPECT_EQ("TRUE", context->getProperty(KelvraContext::PROFILE_DISK));
}

}  // namespace
