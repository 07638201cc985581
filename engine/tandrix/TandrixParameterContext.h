#pragma once
// The engine's per-URL store of URL annotations: the handlers record what a
// page's annotated link carried under the URL that the cache connection will
// later see, and the download's factories read it back ("src" mirrors, the
// "goalkbps" and "clientkbps" rates).
//
// URL text -> (name -> distinct values), each level least recently used
// first: at most MAX_URLS URLs (idle ones also age out on the map's scrub
// period), MAX_NAMES names per URL and MAX_VALUES values per name. Recording
// a value that is there already makes it the most recent. Values are kept as
// the URL carried them, not percent-decoded.
//
// The context is its map's mutex: every operation holds it, and so does the
// map's scrubbing task. getParams hands out copies.

#include "tandrix/util/TandrixUtil.h"
#include "util/LruMap.h"
#include "util/NameableTimer.h"
#include "util/TimedLruMap.h"

#include "platform/Monitor.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tandrix {

class TandrixParameterContext {
public:
    using Params = util::TandrixUtil::Params;

    static constexpr int32_t MAX_URLS = 100;
    static constexpr int64_t SCRUB_PERIOD = 18000;
    static constexpr int32_t MAX_NAMES = 20;
    static constexpr int32_t MAX_VALUES = 20;

    // Over a new map of maxUrls entries scrubbed every scrubPeriod ms on the
    // given timer (none: a timer of the map's own).
    explicit TandrixParameterContext(std::shared_ptr<::util::NameableTimer> timer = nullptr,
                                     int32_t maxUrls = MAX_URLS, int64_t scrubPeriod = SCRUB_PERIOD);
    ~TandrixParameterContext();
    TandrixParameterContext(const TandrixParameterContext&) = delete;
    TandrixParameterContext& operator=(const TandrixParameterContext&) = delete;

    // Merges the values, in order, into the URL's record (creating it).
    void addParams(const std::string& url, const Params& params);
    // Records the annotations that annotatedUrl carries under url.
    void addParams(const std::string& url, const std::string& annotatedUrl);
    // A copy of the URL's record, each list from least to most recently
    // added; empty when the URL has none. Counts as a use of the URL.
    Params getParams(const std::string& url);
    // The most recent "goalkbps" value read as a rate; 0 when there is none
    // or it is not a number.
    double getGoalThrottleRate(const std::string& url);

    // The lock of the context and of its map.
    platform::Monitor& getMutex() { return *mutex_; }

private:
    using Values = ::util::LruMap<std::string, std::string>;
    using Record = ::util::LruMap<std::string, std::shared_ptr<Values>>;

    std::shared_ptr<platform::Monitor> mutex_;
    std::unique_ptr<::util::TimedLruMap<std::string, std::shared_ptr<Record>>> tempMirrors_;
};

}  // namespace tandrix
