#pragma once
// The user notifier that turns rate reports into tray balloons. The cache's
// rate notifier reports each running download's rate about once a second;
// the first suitable report of a URL becomes one rate balloon, and
// balloons come no closer together than the pacing allows.
//
// announceRate returns at once; the announcement runs on the default
// thread pool (or the executor given), so the reporting thread never waits
// for the tray program; the task holds the notifier (which is therefore
// always shared) until it ends. The pacing test, the URL memory and the time of the
// last balloon are kept consistent under one lock; the tray program is
// called outside it.

#include "durovoveziz/UserNotifier.h"
#include "util/LruMap.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tandrix {

class PopupUserNotifier : public durovoveziz::UserNotifier, public std::enable_shared_from_this<PopupUserNotifier> {
public:
    static constexpr int64_t DEFAULT_MIN_PACING_MILLISECONDS = 30000;
    static constexpr int32_t BALLOON_SECONDS = 11;
    static constexpr int32_t REMEMBERED_URLS = 100;

    // Milliseconds since the epoch.
    using Clock = std::function<int64_t()>;
    using Executor = std::function<void(std::function<void()>)>;

    // Every URL that begins with the address of the maker's policy service.
    static std::string getDefaultUrlIgnorePattern();

    // Empty clock: the system clock; empty executor: the default thread pool.
    PopupUserNotifier(int64_t minPacingMilliseconds, boost::regex urlIgnorePattern, Clock clock = {},
                      Executor executor = {});

    // rate in bytes per millisecond.
    void announceRate(double rate, const std::string& url) override;
    // The announcement itself (what the pool task runs).
    void announceRate0(double rate, const std::string& url);

    int64_t getMinPacingMilliseconds() const { return minPacingMilliseconds_; }
    int64_t getLastPopup() const;

private:
    bool canPopup(int64_t now) const;

    const int64_t minPacingMilliseconds_;
    const boost::regex urlIgnorePattern_;
    Clock clock_;
    Executor executor_;
    mutable std::mutex mutex_;
    ::util::LruMap<std::string, std::string> alreadyAnnouncedRate_;
    int64_t lastPopup_ = -1;
};

}  // namespace tandrix
