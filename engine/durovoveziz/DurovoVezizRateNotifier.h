#pragma once
// Tells the user how fast a download runs: listens to a client's verified
// bytes, samples them every 250 ms (40 samples kept), and once 40 samples
// exist reports their mean rate (bytes per millisecond) to the UserNotifier
// once a second, then a last time when the download ends.
//
// API:
//   DurovoVezizRateNotifier(url, timer, notifier[, delay, interval])
//       the timer is the cache context's ("Null timer" when missing); a
//       missing notifier is allowed and announces nothing
//   bytesVerified        the data input; the first one schedules the
//                        periodic report, delay ms later, then interval ms
//                        after each report began (fixed delay)
//   downloadCompleted / downloadFailed / downloadCanceled / downloadStalled
//   and close()          end the notifier: the task stops, one last report
//                        when enough samples exist; later ends do nothing
//   notifyRate()         one report
//
// Locks: the notifier's lock guards closed and the task; the calculator's
// lock guards the samples. The end holds the first and takes the second
// inside it (it announces with the first held); the periodic report takes
// them one after the other and announces with neither held.
//
// Hooks: a clock (ms) and the scheduling of the periodic task replace the
// steady clock and the timer, so tests drive time themselves.

#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/VerificationListener.h"
#include "platform/URL.h"
#include "util/RateCalculator.h"
#include "util/TimerTask.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace util {
class NameableTimer;
}

namespace durovoveziz {

class UserNotifier;

class DurovoVezizRateNotifier : public kelvra::event::DownloadListener,
                                public kelvra::event::VerificationListener,
                                public std::enable_shared_from_this<DurovoVezizRateNotifier> {
public:
    static constexpr int64_t DEFAULT_DELAY = 1000;
    static constexpr int64_t DEFAULT_INTERVAL = 1000;
    static constexpr int32_t SAMPLE_INTERVAL = 250;
    static constexpr int32_t SAMPLE_COUNT = 40;

    // The periodic report of one notifier. It holds the notifier weakly: a
    // notifier dropped without an end is not kept alive by the timer.
    class NotifierTask : public util::TimerTask {
    public:
        explicit NotifierTask(std::weak_ptr<DurovoVezizRateNotifier> owner) : owner_(std::move(owner)) {}
        void run() override;

    private:
        const std::weak_ptr<DurovoVezizRateNotifier> owner_;
    };

    using Clock = util::RateCalculator::Clock;
    // Schedules the task with fixed delay: first run delay ms from now, then
    // interval ms after each run began.
    using Scheduler =
        std::function<void(const std::shared_ptr<util::TimerTask>& task, int64_t delay, int64_t interval)>;
    struct Hooks {
        Clock clock;          // empty: the steady clock
        Scheduler schedule;   // empty: the timer
    };

    DurovoVezizRateNotifier(const platform::URL& authority, std::shared_ptr<util::NameableTimer> timer,
                            std::shared_ptr<UserNotifier> notifier);
    DurovoVezizRateNotifier(const platform::URL& authority, std::shared_ptr<util::NameableTimer> timer,
                            std::shared_ptr<UserNotifier> notifier, int64_t delay, int64_t interval,
                            Hooks hooks = {});

    void bytesVerified(const kelvra::event::VerificationEvent& e) override;
    void bytesCorrupted(const kelvra::event::VerificationEvent&) override {}
    void verificationCompleted(const kelvra::event::VerificationEvent&) override {}
    void verificationFailed(const kelvra::event::VerificationEvent&) override {}
    void verificationCanceled(const kelvra::event::VerificationEvent&) override {}
    void verificationStalled(const kelvra::event::VerificationEvent&) override {}

    void bytesReceived(const kelvra::event::DownloadEvent&) override {}
    void downloadCompleted(const kelvra::event::DownloadEvent&) override { close(); }
    void downloadFailed(const kelvra::event::DownloadEvent&) override { close(); }
    void downloadCanceled(const kelvra::event::DownloadEvent&) override { close(); }
    void downloadStalled(const kelvra::event::DownloadEvent&) override { close(); }

    void close();
    void notifyRate();

    bool isClosed() const;
    const std::string& getAuthorityUri() const { return authorityUri_; }

private:
    // Steps of the report after the closed check: the rate once enough
    // samples exist, announced.
    void report();
    int64_t now() const;

    const std::string authorityUri_;
    const int64_t delay_;
    const int64_t interval_;
    const std::shared_ptr<UserNotifier> notifier_;
    const std::shared_ptr<util::NameableTimer> timer_;
    const Clock clock_;
    const Scheduler schedule_;

    mutable std::mutex calcLock_;  // guards rateCalc_
    util::RateCalculator rateCalc_;

    mutable std::mutex lock_;  // guards the two below
    std::shared_ptr<util::TimerTask> notifierTask_;
    bool closed_ = false;
};

}  // namespace durovoveziz
