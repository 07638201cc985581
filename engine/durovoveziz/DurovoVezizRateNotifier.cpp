/*
 * Measures the speed of a download from its verified bytes and announces it through the
 * UserNotifier. Each verification event feeds the rate calculator, and the first one also starts a
 * repeating timer task that calls notifyRate. Closing cancels that task, makes a final report and
 * refuses any later scheduling or periodic report. Both kinds of report go through the same
 * helper, which stays quiet until enough samples exist.
 */
#include "durovoveziz/DurovoVezizRateNotifier.h"

#include "durovoveziz/UserNotifier.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/NameableTimer.h"

#include <optional>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizRateNotifier");
    return l;
}

// Called from the initializer list so that construction fails on a null timer, even when a
// scheduling hook would be used instead of it.
std::shared_ptr<util::NameableTimer> requireTimer(std::shared_ptr<util::NameableTimer> timer) {
    if (!timer) throw platform::NullPointerException("Null timer");
    return timer;
}

}  // namespace

void DurovoVezizRateNotifier::NotifierTask::run() {
    if (auto owner = owner_.lock()) owner->notifyRate();
}

DurovoVezizRateNotifier::DurovoVezizRateNotifier(const platform::URL& authority,
                                                 std::shared_ptr<util::NameableTimer> timer,
                                                 std::shared_ptr<UserNotifier> notifier)
    : DurovoVezizRateNotifier(authority, std::move(timer), std::move(notifier), DEFAULT_DELAY, DEFAULT_INTERVAL) {}

// clock_ is declared before rateCalc_ and so is ready when the calculator copies it; samples and
// rate queries then share one time base.
DurovoVezizRateNotifier::DurovoVezizRateNotifier(const platform::URL& authority,
                                                 std::shared_ptr<util::NameableTimer> timer,
                                                 std::shared_ptr<UserNotifier> notifier, int64_t delay,
                                                 int64_t interval, Hooks hooks)
    : authorityUri_(authority.toExternalForm()), delay_(delay), interval_(interval), notifier_(std::move(notifier)),
      timer_(requireTimer(std::move(timer))),
      clock_(hooks.clock ? std::move(hooks.clock) : Clock(&util::RateCalculator::steadyMillis)),
      schedule_(std::move(hooks.schedule)), rateCalc_(SAMPLE_INTERVAL, SAMPLE_COUNT, 1.0f, clock_) {}

int64_t DurovoVezizRateNotifier::now() const { return clock_(); }

void DurovoVezizRateNotifier::bytesVerified(const kelvra::event::VerificationEvent& e) {
    if (!e.getRange()) return;
    const int64_t len = e.getRange()->size();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!closed_ && !notifierTask_) {
            // The task is stored before scheduling, so a failed attempt is not repeated on later
            // events. Holding lock_ throughout keeps close from slipping in between and missing a
            // task that is about to start.
            auto task = std::make_shared<NotifierTask>(weak_from_this());
            notifierTask_ = task;
            try {
                if (schedule_)
                    schedule_(task, delay_, interval_);
                else
                    timer_->schedule(task, delay_, interval_);
            } catch (const std::exception& ex) {
                // A timer already ended (the cache shutting down): the rate
                // goes unreported, the download is not disturbed.
                LOG4CXX_WARN(logger(), "Rate reports not scheduled for " << authorityUri_ << ": " << ex.what());
            }
        }
    }
    std::lock_guard<std::mutex> g(calcLock_);
    rateCalc_.update(static_cast<double>(len), now());
}

void DurovoVezizRateNotifier::notifyRate() {
    if (!notifier_) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return;
    }
    report();
}

// Must not take lock_: close calls this with it held, and the mutex is not recursive.
void DurovoVezizRateNotifier::report() {
    if (!notifier_) return;
    std::optional<double> rate;
    {
        std::lock_guard<std::mutex> g(calcLock_);
        // 40 intervals of 250 ms span 10 seconds, so a shorter download announces no rate at all.
        if (rateCalc_.getElapsedIntervalCount() >= SAMPLE_COUNT) rate = rateCalc_.getRate(now());
    }
    if (!rate) return;
    // Catching here keeps a failed announcement away from the timer task, and lets close go on to
    // set closed_.
    try {
        notifier_->announceRate(*rate, authorityUri_);
    } catch (const std::exception& ex) {
        LOG4CXX_WARN(logger(), "Rate announcement for " << authorityUri_ << " failed: " << ex.what());
    }
}

void DurovoVezizRateNotifier::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    // There is no task when no bytes were ever verified. Since lock_ stays held through the last
    // report, announceRate must not call back into close or isClosed on the same thread.
    if (notifierTask_) notifierTask_->cancel();
    report();
    closed_ = true;
}

bool DurovoVezizRateNotifier::isClosed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

}  // namespace durovoveziz
