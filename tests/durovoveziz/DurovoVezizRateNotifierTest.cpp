#include "durovoveziz/DurovoVezizRateNotifier.h"

#include "durovoveziz/UserNotifier.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/event/VerificationSource.h"
#include "platform/Exception.h"
#include "util/NameableTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace durovoveziz {
namespace {

class FakeSource : public kelvra::event::VerificationSource, public kelvra::event::DownloadSource {};

class RecordingNotifier : public UserNotifier {
public:
    struct Call {
        double rate;
        std::string uri;
        int64_t at;
    };
    explicit RecordingNotifier(const int64_t& now) : now_(now) {}
    void announceRate(double rate, const std::string& uri) override { calls.push_back({rate, uri, now_}); }
    std::vector<Call> calls;

private:
    const int64_t& now_;
};

// A download driven on an injected clock and timer: verified bytes every
// 250 ms, the periodic task run whenever its turn has come.
struct Harness {
    explicit Harness(bool withNotifier = true)
        : timer(std::make_shared<util::NameableTimer>("rate notifier test timer", true)),
          user(withNotifier ? std::make_shared<RecordingNotifier>(now) : nullptr) {
        DurovoVezizRateNotifier::Hooks hooks;
        hooks.clock = [this] { return now; };
        hooks.schedule = [this](const std::shared_ptr<util::TimerTask>& t, int64_t delay, int64_t interval) {
            ++schedules;
            task = t;
            nextRun = now + delay;
            period = interval;
        };
        notifier = std::make_shared<DurovoVezizRateNotifier>(platform::URL("http://127.0.0.1:1/file"), timer, user,
                                                             DurovoVezizRateNotifier::DEFAULT_DELAY,
                                                             DurovoVezizRateNotifier::DEFAULT_INTERVAL, hooks);
    }
    ~Harness() { timer->cancel(); }

    void verified(int64_t bytes) {
        notifier->bytesVerified(kelvra::event::VerificationEvent(source, util::Range(0, bytes - 1)));
    }
    // Runs the download for the given time, bytesPerSample every 250 ms,
    // starting with a sample at the current moment.
    void run(int64_t millis, int64_t bytesPerSample) {
        const int64_t end = now + millis;
        for (;; now += 250) {
            if (now > end) {
                now = end;
                break;
            }
            verified(bytesPerSample);
            while (task && now >= nextRun) {
                ++runs;
                task->run();
                nextRun += period;
            }
        }
    }
    void end() { notifier->downloadCompleted(kelvra::event::DownloadEvent(source, std::nullopt, nullptr)); }

    int64_t now = 0;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<util::NameableTimer> timer;
    std::shared_ptr<RecordingNotifier> user;
    std::shared_ptr<DurovoVezizRateNotifier> notifier;
    std::shared_ptr<util::TimerTask> task;
    int64_t nextRun = 0;
    int64_t period = 0;
    int schedules = 0;
    int runs = 0;
};

TEST(DurovoVezizRateNotifierTest, AFiveSecondDownloadAnnouncesNothingNotEvenAtItsEnd) {
    Harness h;
    h.run(5000, 1000);
    EXPECT_EQ(h.schedules, 1);
    EXPECT_GE(h.runs, 4);  // the task did run: it just had too few samples
    h.end();
    EXPECT_TRUE(h.user->calls.empty());
    EXPECT_TRUE(h.notifier->isClosed());
}

TEST(DurovoVezizRateNotifierTest, ALongDownloadAnnouncesOnceASecondFromFortySamplesOnAndOnceAtItsEnd) {
    Harness h;
    h.run(20000, 1000);
    // Samples close every 250 ms from the first bytes on: the fortieth one at
    // 10 s, so the report at 10 s is the first with a rate.
    ASSERT_FALSE(h.user->calls.empty());
    EXPECT_EQ(h.user->calls.front().at, 10000);
    // One report a second from then on: 10 s, 11 s, ..., 20 s.
    ASSERT_EQ(h.user->calls.size(), 11u);
    for (std::size_t i = 0; i < h.user->calls.size(); ++i) {
        EXPECT_EQ(h.user->calls[i].at, 10000 + static_cast<int64_t>(i) * 1000);
        // 1000 bytes per 250 ms; the first sample also holds the bytes that
        // opened it, until it leaves the ring.
        EXPECT_NEAR(h.user->calls[i].rate, 4.0, 0.11);
        EXPECT_EQ(h.user->calls[i].uri, "http://127.0.0.1:1/file");
    }
    // Two end events: one last announcement only, and the task is silent after.
    h.end();
    EXPECT_EQ(h.user->calls.size(), 12u);
    h.notifier->downloadFailed(kelvra::event::DownloadEvent(h.source, std::nullopt, nullptr));
    h.notifier->close();
    h.task->run();
    EXPECT_EQ(h.user->calls.size(), 12u);
    EXPECT_EQ(h.schedules, 1);
}

TEST(DurovoVezizRateNotifierTest, AStallEndsTheNotifierForGood) {
    Harness h;
    h.run(12000, 500);
    const auto before = h.user->calls.size();
    ASSERT_GT(before, 0u);
    h.notifier->downloadStalled(kelvra::event::DownloadEvent(h.source, std::nullopt, nullptr));
    EXPECT_EQ(h.user->calls.size(), before + 1);
    h.run(5000, 500);
    EXPECT_EQ(h.user->calls.size(), before + 1);
}

TEST(DurovoVezizRateNotifierTest, WithoutAUserNotifierTheTaskIsScheduledButNothingIsComputed) {
    Harness h(false);
    h.run(15000, 1000);
    EXPECT_EQ(h.schedules, 1);
    h.end();
    EXPECT_TRUE(h.notifier->isClosed());
}

TEST(DurovoVezizRateNotifierTest, EndedBeforeAnyBytesItNeverSchedulesAndEventsWithoutARangeCountNothing) {
    Harness h;
    h.notifier->bytesVerified(kelvra::event::VerificationEvent(h.source));
    EXPECT_EQ(h.schedules, 0);
    h.notifier->close();
    h.run(15000, 1000);
    EXPECT_EQ(h.schedules, 0);
    EXPECT_TRUE(h.user->calls.empty());
}

TEST(DurovoVezizRateNotifierTest, ANullTimerIsRefused) {
    try {
        DurovoVezizRateNotifier n(platform::URL("http://127.0.0.1:1/"), nullptr, nullptr);
        FAIL() << "no failure";
    } catch (const platform::NullPointerException& e) {
        EXPECT_STREQ(e.what(), "Null timer");
    }
}

}  // namespace
}  // namespace durovoveziz
