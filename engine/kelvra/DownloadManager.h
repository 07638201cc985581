#pragma once
// The byte accounting of one download: the total size once known, the goal
// (the bytes the download must end up holding), the flows (sets that readers
// and verifiers want, most urgent first), the bytes promised to running range
// requests, the bytes received, and the bytes taken back from canceled
// requests that may still arrive. The rest of the download asks it what to
// fetch next and books with it what was promised, received, failed or
// canceled.
//
// Every operation holds the manager's monitor for its whole run, including the
// queuing of its events (lock order: manager, then the dispatch queue). Events
// are only queued under the lock and delivered later on the dispatch thread,
// so a listener that calls back never runs inside it. Callers that need
// several operations to see one state hold getLock() around them.
//
// Nothing handed out is live: the goal, pending, received, flow and canceled
// sets come back as copies, because callers on other threads would otherwise
// read a set while it is being changed. For the same reason setGoal keeps its
// own copy of the set it is given; a holder of the original set that needs the
// goal as clipped to the file size reads it back with getGoal or takes it from
// the goalChanged event.

#include "kelvra/DownloadManagerEventSink.h"
#include "kelvra/event/MetadataDiscoverySource.h"
#include "kelvra/event/ScheduleSource.h"
#include "platform/Monitor.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {

class KelvraDispatch;

// The manager is the source of its schedule and file-size events, which hold
// it: a manager that fires on a dispatch is owned by a shared_ptr (create).
class DownloadManager : public event::ScheduleSource,
                        public event::MetadataDiscoverySource,
                        public std::enable_shared_from_this<DownloadManager> {
public:
    // Where the manager's events go (kelvra/DownloadManagerEventSink.h).
    using EventSink = DownloadManagerEventSink;

    // A manager that fires its events on the dispatch (through a
    // DispatchEventSink); platform::NullPointerException without one.
    static std::shared_ptr<DownloadManager> create(std::shared_ptr<KelvraDispatch> dispatch);
    // platform::NullPointerException without a sink.
    explicit DownloadManager(std::shared_ptr<EventSink> events);
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;
    ~DownloadManager() override;

    // The source that listeners of the schedule events register for.
    event::ScheduleSource& getEventSource() { return *this; }

    // The monitor every operation holds (re-entrant).
    platform::Monitor& getLock() const { return lock_; }

    // Clips the goal to the file size and makes it the goal; goalChanged, then
    // goalMet when it is already received. Once a goal is fully received,
    // nothing changes any more and nothing is fired.
    void setGoal(util::RangeSet goal);
    // A copy of the goal; absent before setGoal.
    std::optional<util::RangeSet> getGoal() const;

    // Sets the size once (-1: unknown); fileSizeDiscovered for a known size,
    // then the goal and every flow are clipped and announced again. A
    // different size after a known one: platform::IllegalStateException; a
    // size below -1: platform::IllegalArgumentException; no goal yet:
    // platform::NullPointerException after the size is stored and announced.
    void setFileSize(int64_t fileSize);
    int64_t getFileSize() const;

    // Adds a flow: flowScheduled with the flow as given; what is left after
    // clipping and removing pending and received bytes joins the flows. An
    // empty flow: platform::IllegalArgumentException.
    void schedule(const util::RangeSet& flow);
    void schedule(const util::Range& range);

    // Books rs as promised to a new range request and removes it from every
    // flow. dups, when given, are the bytes of rs that the caller knows no
    // flow holds (already received, delivered again). Broken bookkeeping of the
    // caller fails the assertion (platform::IllegalStateException).
    void pending(const util::RangeSet& rs, const util::RangeSet* dups = nullptr);
    // Books bytes written into the data file. They must be pending or belong
    // to a canceled request; goalMet once the goal is received.
    void received(const util::RangeSet& rs);
    // Gives the bytes of a failed request back to the flows.
    void failed(const util::RangeSet& rs);
    // Takes the bytes of an abandoned request back to the flows and remembers
    // them, since the request may still deliver them.
    void canceled(const util::RangeSet& rs);
    // Re-books a request that had oldPending booked but whose response covers
    // newPending instead.
    void changePending(const util::RangeSet& oldPending, const util::RangeSet& newPending);

    // A goal is set and fully received (an empty goal counts as received).
    bool isDownloadComplete() const;
    // Whether some canceled set shares a position with the range or set.
    bool isPartiallyCanceled(const util::Range& range) const;
    bool isPartiallyCanceled(const util::RangeSet& rs) const;

    // Sorts the flows (when changed) and tells whether any is left.
    bool hasAvailableFlows();
    // Sorts the flows by urgency and drops equal neighbours, when the list
    // changed since the last sort.
    void cleanScheduled();
    // The range the next request should fetch first: the first range of the
    // most urgent flow, extended by larger flows that start inside it and
    // reach further, for as long as each flow is one contiguous range.
    std::optional<util::Range> getHighestPriorityRange();
    // Copies of the flows in their sorted order.
    std::vector<util::RangeSet> scheduledSnapshot();
    // Calls visit with each flow in their sorted order, under the lock and
    // without copying them; visit must not call back into the manager from
    // another thread.
    void forEachScheduled(const std::function<void(const util::RangeSet&)>& visit);

    // Copies of the pending and received sets and of the canceled list.
    util::RangeSet getPending() const;
    util::RangeSet getReceived() const;
    std::vector<util::RangeSet> getCanceled() const;
    // Whether every byte of rs has been received, without copying the
    // received set.
    bool isReceived(const util::RangeSet& rs) const;
    // Whether some byte of the range has been received.
    bool isPartiallyReceived(const util::Range& range) const;

    // Removes every position at or beyond fileSize and the open upper end;
    // -1 (unknown) leaves the set unchanged.
    static void applyFileSize(util::RangeSet& rs, int64_t fileSize);

    // "DownloadManager[goal=0-999,fileSize=1000,scheduled=[100-999],
    // pending=0-99,received=,canceled=[]]"
    std::string toString() const override;

private:
    struct QueuedEvent;
    using Events = std::vector<QueuedEvent>;

    // Runs body(events) under the lock, then queues the events it collected.
    // The bookkeeping finishes before anything is queued, so a dispatch that
    // refuses events (closed) never leaves the sets half updated; events
    // collected before a failure of the bookkeeping itself are still queued.
    template <typename Body>
    void update(Body&& body);
    void queue(Events& events);
    void queueAfterFailure(Events& events) noexcept;

    void setGoalLocked(util::RangeSet goal, Events& events);
    void scheduleLocked(const util::RangeSet& flow, Events& events);
    void pendingLocked(const util::RangeSet& rs, const util::RangeSet* dups);
    void failedLocked(const util::RangeSet& rs, Events& events);
    void canceledLocked(const util::RangeSet& rs, Events& events);
    // Removes from rem what the canceled sets hold and from the canceled sets
    // what rem held; emptied sets leave the list. True when anything matched.
    bool takeFromCanceled(util::RangeSet& rem);
    bool isDownloadCompleteLocked() const;

    std::shared_ptr<EventSink> events_;
    int64_t fileSize_ = -1;
    // fileSize_ for readers without the lock: it is set once, and asked on
    // every scheduling step.
    std::atomic<int64_t> publishedFileSize_{-1};
    std::optional<util::RangeSet> goal_;
    util::RangeSet pending_;
    util::RangeSet received_;
    // The goal's bytes not received yet, kept as both change so that asking
    // whether the download is complete costs nothing however many pieces
    // the goal has.
    util::RangeSet missing_;
    std::vector<util::RangeSet> scheduled_;
    std::vector<util::RangeSet> canceled_;
    bool scheduledDirty_ = false;
    mutable platform::Monitor lock_;
};

}  // namespace kelvra
