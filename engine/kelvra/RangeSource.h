#pragma once
// One place from which the bytes of one download can be fetched with ranged
// HTTP requests (the authority, a mirror, a gateway, a peer). The engine and
// the schedulers read its state, rate and connect time to rank it, its
// available ranges to cut pieces for it, and ask it to create range requests.
//
// API (all on the download's dispatch thread unless marked "any thread"):
//   getUrl()                       the source's URL (any thread)
//   getState() / setState(n)       AVAILABLE 0, DOWNLOADING 1,
//                                  PIPELINE_AVAILABLE 2, STALLED_AVAILABLE 3,
//                                  RETRYING 4, DONE 5 (final), UNAVAILABLE 6;
//                                  every change fires a property change
//                                  "state" (old, new as int32_t) on the
//                                  dispatch, with the source as its source;
//                                  leaving DONE fails with "Tried to change
//                                  from DONE to non-DONE state"
//   isAvailable()                  AVAILABLE, PIPELINE_AVAILABLE or
//                                  STALLED_AVAILABLE: may start a request
//   getDispatch() / setDispatch(d) the download's dispatch, set once ("Dispatch
//                                  already set") (any thread)
//   getRate()                      bytes per ms (any thread)
//   getLastConnectTime()           ms the last connection took, -1 while none
//   getLastScheduleTime()          ms since the epoch of the last scheduling,
//   setLastScheduleTime()          -1 while never; the setter records now
//   getFailCount(), getStallCount()
//   getAvailableRanges()           the bytes the source says it holds: the
//                                  source's own set, never changed (the source
//                                  replaces it as a whole)
//   shouldRefresh()                a refresh (headers-only) request is due
//   createRangeDownloader(r, raf)  a new, not started range request for r
//                                  (none: a refresh request); "RangeSource
//                                  not available." when not available
//   compareTo(o)                   pairwise ranking, best first (< 0: this
//                                  first). Not a strict weak order (near-equal
//                                  rates compare by connect time, equal ones
//                                  put the receiver first): never hand it to a
//                                  standard sort; use sortBestFirst and
//                                  rankPosition
//   startClosing()                 gives the source up (DONE) and cancels its
//                                  requests without waiting
//   close()                        the same, then waits for the requests to
//                                  end; not on the dispatch thread
//
// Calls on the wrong thread fail the assertion "Invocations only allowed on
// dispatch thread." (platform::IllegalStateException).

#include "kelvra/event/PropertyChangeSource.h"
#include "platform/URL.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace io {
class Raf;
}

namespace kelvra {

class KelvraDispatch;
class RangeDownloader;

class RangeSource : public virtual event::PropertyChangeSource {
public:
    static constexpr int32_t AVAILABLE = 0;
    static constexpr int32_t DOWNLOADING = 1;
    static constexpr int32_t PIPELINE_AVAILABLE = 2;
    static constexpr int32_t STALLED_AVAILABLE = 3;
    static constexpr int32_t RETRYING = 4;
    static constexpr int32_t DONE = 5;
    static constexpr int32_t UNAVAILABLE = 6;

    // The name of the property whose changes report the state.
    static constexpr const char* STATE_PROPERTY = "state";
    static constexpr const char* DISPATCH_THREAD_ONLY = "Invocations only allowed on dispatch thread.";

    ~RangeSource() override = default;

    // The state's name ("AVAILABLE", ...); the number itself for an unknown value.
    static std::string stateName(int32_t state);

    virtual const platform::URL& getUrl() const = 0;
    virtual int32_t getState() const = 0;
    virtual void setState(int32_t state) = 0;
    virtual bool isAvailable() const = 0;
    virtual std::shared_ptr<KelvraDispatch> getDispatch() const = 0;
    virtual void setDispatch(std::shared_ptr<KelvraDispatch> dispatch) = 0;
    virtual double getRate() const = 0;
    virtual int64_t getLastConnectTime() const = 0;
    virtual int64_t getLastScheduleTime() const = 0;
    virtual void setLastScheduleTime() = 0;
    virtual int32_t getFailCount() const = 0;
    virtual int32_t getStallCount() const = 0;
    virtual std::shared_ptr<const util::RangeSet> getAvailableRanges() const = 0;
    virtual bool shouldRefresh() = 0;
    virtual std::shared_ptr<RangeDownloader> createRangeDownloader(const std::optional<util::Range>& r,
                                                                   std::shared_ptr<io::Raf> raf) = 0;
    virtual int32_t compareTo(const RangeSource& other) const = 0;
    virtual void startClosing() = 0;
    virtual void close() = 0;

    // Orders the sources best first: by rate (highest first; a rate that is
    // not a number ranks below every number; equal rates by connect time,
    // unknown last), and within a run of sources whose rates lie within 5%
    // of the run's best rate, those that have connected by shorter connect
    // time. Sources equal in rate and connect time keep their order, and a
    // sorted list sorts to itself. Reads every rate once. Dispatch thread.
    static void sortBestFirst(std::vector<std::shared_ptr<RangeSource>>& sources);
    // Where q would stand in a ranking sorted best first: after the entry it
    // compares equal to (compareTo), otherwise the number of entries found to
    // rank before it by binary search. Defined for every ranking. Dispatch thread.
    static std::size_t rankPosition(const std::vector<std::shared_ptr<RangeSource>>& ranking, const RangeSource& q);

protected:
    RangeSource() = default;
};

}  // namespace kelvra
