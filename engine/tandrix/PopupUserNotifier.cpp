/*
 * Turns download rate reports into tray balloons, at most one per pacing interval. announceRate
 * hands each report to the executor, and announceRate0 then decides under the lock and calls the
 * tray program after releasing it. A report passes only if the pacing, the rate, the ignore
 * pattern and the memory of announced URLs all allow it.
 */
#include "tandrix/PopupUserNotifier.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "tandrix/TandrixAppUi.h"
#include "tandrix/TandrixNativeHelper.h"
#include "tandrix/TandrixSettings.h"
#include "util/ThreadPool.h"

#include <chrono>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.PopupUserNotifier");
    return l;
}

// Puts a backslash before regex characters, so "a.b" becomes "a\.b" and its dot matches only a
// dot.
std::string quoteRegex(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string PopupUserNotifier::getDefaultUrlIgnorePattern() {
    return quoteRegex(TandrixSettings::getPolicyServiceUrl()) + ".*";
}

PopupUserNotifier::PopupUserNotifier(int64_t minPacingMilliseconds, boost::regex urlIgnorePattern, Clock clock,
                                     Executor executor)
    : minPacingMilliseconds_(minPacingMilliseconds),
      urlIgnorePattern_(std::move(urlIgnorePattern)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      alreadyAnnouncedRate_(REMEMBERED_URLS) {
    // Empty functions are replaced here because calling an empty std::function throws.
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    if (!executor_) executor_ = [](std::function<void()> task) { ::util::ThreadPool::getDefault()->run(std::move(task)); };
}

int64_t PopupUserNotifier::getLastPopup() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPopup_;
}

bool PopupUserNotifier::canPopup(int64_t now) const {
    // The caller holds mutex_. -1 means no balloon yet. The comparison is strict: with a pacing of
    // 30000, a report 30000 ms after the last balloon is still too early.
    return lastPopup_ == -1 || now - lastPopup_ > minPacingMilliseconds_;
}

void PopupUserNotifier::announceRate(double rate, const std::string& url) {
    // shared_from_this needs a notifier owned by a shared_ptr. The task catches exceptions itself,
    // so they do not reach the executor.
    executor_([self = shared_from_this(), rate, url] {
        try {
            self->announceRate0(rate, url);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Rate announcement failed: " << platform::describe(e));
        }
    });
}

void PopupUserNotifier::announceRate0(double rate, const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = clock_();
        // Reports turned away by this or the next two tests leave no trace, so a later report of
        // the same URL can still be announced.
        if (!canPopup(now)) return;
        if (rate == 0) return;
        try {
            if (boost::regex_match(url, urlIgnorePattern_)) return;
        } catch (const std::runtime_error&) {
            // Too complex to decide: announce nothing rather than fail.
            return;
        }
        if (alreadyAnnouncedRate_.containsKey(url)) return;
        // Recorded under the same lock as the tests, so two tasks cannot both announce. The URL
        // and time count even if the balloon call then fails.
        alreadyAnnouncedRate_.put(url, url);
        lastPopup_ = now;
    }
    // Bytes per millisecond times 8 is kilobits per second: 125 gives 1000.
    const double kbps = rate * 8;
    LOG4CXX_DEBUG(logger(), "Inflating balloon for " << kbps << " Kbps:" << url);
    if (TandrixAppUi::getInstance()) {
        try {
            TandrixNativeHelper::nativePopupRateBalloon(kbps, TandrixSettings::getMoreInfoUrl(), BALLOON_SECONDS);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Caught throwable calling TandrixNativeHelper.nativeRatePopupBalloon "
                                       << platform::describe(e));
        }
    }
    LOG4CXX_DEBUG(logger(), "Finished call to inflate balloon " << kbps << " Kbps:" << url);
}

}  // namespace tandrix
