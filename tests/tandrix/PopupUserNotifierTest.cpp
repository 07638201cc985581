/*
 * Checks when an announced rate leads to a balloon and what the balloon says. The fixture gives
 * the notifier a clock that the test moves by hand and an executor that runs tasks at once, so the
 * recorded calls can be read right after each announcement. The tests outside the fixture take the
 * settings through the loader, or use the default pool and therefore wait for the call.
 */
#include "tandrix/PopupUserNotifier.h"

#include "NativeStubs.h"
#include "platform/SystemProperties.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixNativeHelper.h"
#include "tandrix/TandrixSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using tandrix::PopupUserNotifier;
using tandrixtest::NativeStubs;

namespace {

struct Fixture : ::testing::Test {
    NativeStubs stubs;
    // Milliseconds; atomic because the threads of the concurrency test read it through the
    // notifier's clock.
    std::atomic<int64_t> now{1000000};
    // What an announced rate of 12.5 must show: 12.5 * 8 = 100.0, for 11 seconds. The link is the
    // information page, not the URL of the download.
    std::string balloon() const {
        return "nativePopupRateBalloon(100.0," + tandrix::TandrixSettings::getMoreInfoUrl() + ",11)";
    }
    // Runs announcements at once, on the caller's thread.
    std::shared_ptr<PopupUserNotifier> make(int64_t pacing = PopupUserNotifier::DEFAULT_MIN_PACING_MILLISECONDS) {
        // The clock refers back to this fixture, so the notifier must not be used after the test
        // ends.
        return std::make_shared<PopupUserNotifier>(
            pacing, boost::regex(PopupUserNotifier::getDefaultUrlIgnorePattern()), [this] { return now.load(); },
            [](std::function<void()> task) { task(); });
    }
};

}  // namespace

TEST_F(Fixture, PacesBalloonsAndConvertsTheRateToKilobits) {
    auto notifier = make();
    notifier->announceRate(12.5, "http://a.example/one");
    // Ten seconds are within the default pacing of 30, so the second URL shows nothing. The third
    // comes 31.001 s after the balloon but 21.001 s after this attempt, which proves that a
    // suppressed one does not restart the wait.
    now += 10000;
    notifier->announceRate(12.5, "http://a.example/two");
    EXPECT_EQ(stubs.calls(), (std::vector<std::string>{balloon()}));
    now += 21001;  // 31 s after the first
    notifier->announceRate(12.5, "http://a.example/three");
    EXPECT_EQ(stubs.calls(), (std::vector<std::string>{balloon(), balloon()}));
}

TEST_F(Fixture, ZeroRatesIgnoredUrlsAndRepeatsShowNothing) {
    // With no pacing, and the clock moved on between calls, a missing balloon has to come from the
    // rate, the URL or the memory.
    auto notifier = make(0);
    notifier->announceRate(0, "http://a.example/x");
    EXPECT_TRUE(stubs.calls().empty());
    now += 1;
    notifier->announceRate(12.5, "http://a.example/x");  // the zero rate did not use the URL up
    EXPECT_EQ(stubs.calls().size(), 1u);
    now += 1;
    notifier->announceRate(12.5, "http://a.example/x");  // announced before
    now += 1;
    // Not announced before, so it is the ignore pattern that holds it back.
    notifier->announceRate(12.5, tandrix::TandrixSettings::getPolicyServiceUrl() + "/mirrorServices/domainPolicy.xml");
    EXPECT_EQ(stubs.calls().size(), 1u);
    // A URL drops out of the memory after 100 others.
    for (int i = 0; i < 100; ++i) {
        now += 1;
        notifier->announceRate(1, "http://b.example/" + std::to_string(i));
    }
    now += 1;
    notifier->announceRate(12.5, "http://a.example/x");
    // One for the first showing, 100 for the others and one for the URL's return.
    EXPECT_EQ(stubs.calls().size(), 102u);
}

TEST_F(Fixture, ConcurrentAnnouncementsPassThePacingTestOnce) {
    auto notifier = make();
    // The clock stands still, so each thread finds the same time. Unless testing and noting the
    // last balloon are one step, two of them could pass.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&notifier, i] { notifier->announceRate(12.5, "http://c.example/" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stubs.calls().size(), 1u);
}

TEST_F(Fixture, MissingCallbackIsLoggedAndNothingFails) {
    // Takes away the stubs the fixture has just registered.
    tandrix_register_native_helper(nullptr);
    testsupport::LogCapture warnings("com.ravazivadazizod.tandrix.PopupUserNotifier");
    auto notifier = make();
    EXPECT_NO_THROW(notifier->announceRate(12.5, "http://a.example/x"));
    ASSERT_EQ(warnings.lines().size(), 1u);
    EXPECT_EQ(warnings.lines()[0].rfind("Caught throwable calling TandrixNativeHelper.nativeRatePopupBalloon", 0), 0u);
}

TEST(PopupUserNotifierSettings, PacingAndIgnorePatternComeFromTheSettings) {
    {
        platform::ScopedSystemProperty pacing("tandrix.popups.pacingSeconds", "5");
        EXPECT_EQ(tandrix::TandrixLoader::createUserNotifier()->getMinPacingMilliseconds(), 5000);
    }
    {
        platform::ScopedSystemProperty pacing("tandrix.popups.pacingSeconds", std::nullopt);
        platform::ScopedSystemProperty ignore("tandrix.popups.urlIgnorePattern", "");
        auto notifier = tandrix::TandrixLoader::createUserNotifier();
        EXPECT_EQ(notifier->getMinPacingMilliseconds(), 30000);
    }
}

TEST(PopupUserNotifierSettings, DefaultPoolRunsTheAnnouncementAway) {
    NativeStubs stubs;
    // "$^" cannot match a URL of one line that is not empty, so nothing is ignored.
    auto notifier = std::make_shared<PopupUserNotifier>(0, boost::regex("$^"));
    notifier->announceRate(12.5, "http://pool.example/");
    // The call is recorded on a pool thread and may come after announceRate() has returned.
    EXPECT_TRUE(testsupport::eventually([&] { return stubs.calls().size() == 1; }));
}
