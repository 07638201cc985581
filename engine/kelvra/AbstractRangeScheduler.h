#pragma once
// The scheduler's bookkeeping and reactions, shared by the concrete
// schedulers: it keeps, per running range request, the source it belongs to
// and the bytes it still owes (in step with the download manager's pending
// bytes), learns the file size from the first authoritative answer,
// re-books a request whose response covers other bytes than it asked for,
// cancels requests whose bytes have arrived from elsewhere, and writes the
// X-Scheduled-Ranges request lines (one per flow, most urgent first).
//
// API (all on the download's dispatch thread):
//   scheduleRange(source)        setHeaders; with the size unknown, one early
//                                request to an authoritative source for the
//                                highest-priority range (none otherwise);
//                                with the size known, a probe for a source
//                                that never connected, else a normal piece,
//                                else a refresh when the source wants one;
//                                the source's schedule time is recorded
//   getScheduleDelay()           10000 ms
//   splitRange(source)           once nothing is left to schedule: of the
//                                running requests of other sources that
//                                have connected, the one expected to end
//                                last (its unreceived bytes at its source's
//                                rate) is cut, and the back part of its
//                                unreceived bytes becomes the new request of
//                                the source, when the source (after its
//                                connect time, at its rate) would fetch that
//                                part sooner. The cut is where both would
//                                end together; a part of less than
//                                MIN_SPLIT_PIECE bytes is not split off.
//                                None when no request can be split for it
//                                (also for a source whose rate or connect
//                                time is not known yet).
//   takeOverRange(source)        once nothing is left to schedule (the
//                                engine asks before splitRange): the
//                                running request (of the same kind as for
//                                splitRange, but of any size)
//                                expected to end last is taken over whole
//                                when the source would have its unreceived
//                                bytes in at most half the time it still
//                                needs: it is cut to end with the bytes its
//                                reads have already asked for, and the rest
//                                becomes the source's request. This ends a
//                                slow source's last piece, even one too
//                                short to split, once a fast source is
//                                free. Both use a running
//                                request's own pace once it has delivered
//                                32 KiB over at least 20 ms, and a source's
//                                last such pace, before the source's rate.
//                                A request that owes bytes which came from
//                                elsewhere is neither split nor taken over.
//   probeRange(source)           once nothing is left to schedule, for a
//                                source that has never connected: the last
//                                PROBE_SIZE bytes of the running request
//                                expected to end last (of the same kind as
//                                for splitRange) become the source's probe,
//                                that request now ending before them; none
//                                when no request owes enough to keep
//                                MIN_SPLIT_PIECE bytes besides. So sources
//                                that joined while one request covers all
//                                that is wanted (a first visit, the size
//                                unknown until its answer) get measured and
//                                can then split it.
//   getPendingRanges(rd)         the bytes rd still owes, none when unknown
//   createRangeDownloader(source, r, raf)
//                                the source's request, booked as pending
//                                and listened to by the scheduler
//   setHeaders()                 rewrites the X-Scheduled-Ranges lines: one
//                                per flow, most urgent first, together at
//                                most MAX_SCHEDULED_RANGES_BYTES (the
//                                ranges and flows beyond are left out)
//   cancelPending(rd)            hands rd's pending bytes back to the flows
//                                once (rd keeps running)
//   rangeDownloadDone(rd)        fails back what rd still owed, stops
//                                listening to it
//   ConnectListener / SnarfListener operations for its requests
//
// Concrete schedulers implement scheduleSmallRange, scheduleNormalRange and
// chooseParentRange. A scheduler listens to its requests, so it is owned by
// a std::shared_ptr. Internal inconsistencies fail util::Util::doAssert.
//
// Hooks replace the clock (ms since the epoch), the timer and the reading of
// a request's start time; empty members mean the system clock, the
// context's timer and RangeDownloader::getStartTime.

#include "kelvra/RangeScheduler.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/SnarfListener.h"
#include "util/Range.h"
#include "util/RangeSet.h"
#include "util/RateCalculator.h"
#include "util/TimerTask.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace io {
class Raf;
}

namespace kelvra::event {
class EventSource;
}

namespace kelvra::verifier {
class HeaderVerifier;
}

namespace kelvra {

class DownloadManager;
class KelvraContext;
class KelvraDispatch;

class AbstractRangeScheduler : public RangeScheduler,
                               public event::ConnectListener,
                               public event::SnarfListener,
                               public std::enable_shared_from_this<AbstractRangeScheduler> {
public:
    using Clock = std::function<int64_t()>;
    using TaskScheduler = std::function<void(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis)>;

    struct Hooks {
        Clock clock;
        TaskScheduler scheduleTask;
        // When a request's fetch job began (ms, same clock; -1 before).
        std::function<int64_t(const RangeDownloader&)> startTimeOf;
        // Cuts a running request (RangeDownloader::truncate by default), so
        // that tests can pose what its body reader has already asked for.
        std::function<std::optional<int64_t>(RangeDownloader&, int64_t newMax, int64_t limit)> cut;
    };

    static constexpr int64_t MAX_SINGLE_CONN_FILE_SIZE = 512000;
    static constexpr int64_t SCHEDULE_DELAY = 10000;
    static constexpr int64_t MIN_SPLIT_PIECE = 32768;
    // A new source's first request: its answer gives the source its connect
    // time and rate.
    static constexpr int64_t PROBE_SIZE = 16384;
    static constexpr const char* SCHEDULED_RANGES_HEADER = "X-Scheduled-Ranges";
    // What the X-Scheduled-Ranges lines of a request may take together,
    // counting each line's name, separator and line end.
    static constexpr size_t MAX_SCHEDULED_RANGES_BYTES = 4096;
    static constexpr size_t SCHEDULED_RANGES_LINE_COST = sizeof("X-Scheduled-Ranges: \r\n") - 1;

    ~AbstractRangeScheduler() override;
    AbstractRangeScheduler(const AbstractRangeScheduler&) = delete;
    AbstractRangeScheduler& operator=(const AbstractRangeScheduler&) = delete;

    std::shared_ptr<RangeDownloader> scheduleRange(const std::shared_ptr<RangeSource>& source) override;
    int64_t getScheduleDelay() const override { return SCHEDULE_DELAY; }
    std::shared_ptr<RangeDownloader> splitRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> takeOverRange(const std::shared_ptr<RangeSource>& source) override;
    std::shared_ptr<RangeDownloader> probeRange(const std::shared_ptr<RangeSource>& source) override;
    void beginSplitPass() override;
    void endSplitPass() override;

    std::optional<util::RangeSet> getPendingRanges(const RangeDownloader& rd) const;
    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }
    const std::shared_ptr<KelvraContext>& getContext() const { return context_; }

    std::shared_ptr<RangeDownloader> createRangeDownloader(const std::shared_ptr<RangeSource>& source,
                                                           const std::optional<util::Range>& r,
                                                           std::shared_ptr<io::Raf> raf);
    void setHeaders();
    void cancelPending(const std::shared_ptr<RangeDownloader>& rd);
    virtual void rangeDownloadDone(const std::shared_ptr<RangeDownloader>& rd);

    void connected(const event::ConnectEvent& e) override;
    void connectFailed(const event::ConnectEvent& e) override;
    void connectCanceled(const event::ConnectEvent& e) override;
    void connectStalled(const event::ConnectEvent&) override {}
    void bytesSnarfed(const event::SnarfEvent& e) override;
    void snarfCompleted(const event::SnarfEvent& e) override;
    void snarfFailed(const event::SnarfEvent& e) override;
    void snarfCanceled(const event::SnarfEvent& e) override;
    void snarfStalled(const event::SnarfEvent&) override {}

    // Diagnostics and tests.
    std::shared_ptr<RangeDownloader> getEarlyAuthoritativeDownloader() const { return earlyAuthoritativeDownloader_; }
    bool isCanceled(const RangeDownloader& rd) const;
    std::size_t getDownloaderCount() const { return downloaders_.size(); }
    std::shared_ptr<RangeSource> getSource(const RangeDownloader& rd) const;

protected:
    // platform::NullPointerException without context, dispatch, data file,
    // header verifier or manager; platform::IllegalArgumentException
    // "fileSize must be >= -1" when the verifier's size is below -1. Sets the
    // manager's file size from the verifier.
    AbstractRangeScheduler(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch,
                           std::shared_ptr<io::Raf> raf, std::shared_ptr<verifier::HeaderVerifier> hv,
                           std::shared_ptr<DownloadManager> downloadManager, Hooks hooks);

    virtual std::shared_ptr<RangeDownloader> scheduleSmallRange(const std::shared_ptr<RangeSource>& source) = 0;
    virtual std::shared_ptr<RangeDownloader> scheduleNormalRange(const std::shared_ptr<RangeSource>& source) = 0;
    virtual std::optional<util::Range> chooseParentRange(const util::RangeSet& available) = 0;

    using Key = const void*;
    static Key keyOf(const RangeDownloader& rd);
    // The request that fired an event, when it is one of ours.
    std::shared_ptr<RangeDownloader> downloaderOf(const event::EventSource* source) const;
    const util::RangeSet* pendingOf(Key key) const;

    int64_t now() const;
    // The download's aggregate rate (bytes/ms) as of now; virtual so that
    // tests can pose a rate.
    virtual double aggregateRate();
    void scheduleTask(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis);
    int64_t startTimeOf(const RangeDownloader& rd) const;
    std::optional<int64_t> cut(RangeDownloader& rd, int64_t newMax, int64_t limit);

    DownloadManager& manager() const { return *downloadManager_; }
    const std::shared_ptr<io::Raf>& getRaf() const { return raf_; }
    const std::shared_ptr<verifier::HeaderVerifier>& getHeaderVerifier() const { return hv_; }

private:
    struct Entry {
        std::shared_ptr<RangeDownloader> rd;
        std::shared_ptr<RangeSource> source;
        // When its answer was booked (-1 before), and the bytes it has
        // delivered since: its own pace, which splits trust over the
        // source's rate. That rate is read once a second and, early on,
        // from a probe's burst, so it can be off many times over.
        int64_t connectedAt = -1;
        int64_t delivered = 0;
    };
    // The pace of a running request in bytes/ms once it has run long enough
    // to tell, else 0.
    double paceOf(const Entry& entry) const;
    double paceOf(const Entry& entry, int64_t now) const;
    // The pace of the source's last request that ran long enough to tell,
    // else its rate.
    double rateOf(const std::shared_ptr<RangeSource>& source) const;
    double rateOf(const std::shared_ptr<RangeSource>& source, int64_t now) const;

    void done(const event::EventSource* source);
    struct Candidate {
        Key key;
        double end;   // ms until its unreceived bytes are in
        double rate;  // of its source, 0 when not known
        int64_t unreceived;  // bytes of its one pending range
    };
    // Every running request that may be cut, of any source, latest
    // expected end first.
    struct OpenRequest {
        Candidate candidate;
        const RangeSource* source;
    };
    // The open requests of other sources with at least a number of bytes
    // still owed, as a view of the scheduler's list (nothing is copied for
    // the several looks of a split pass): valid until the list is collected
    // again, which only the next candidatesFor does.
    class Candidates {
    public:
        class iterator {
        public:
            iterator(const OpenRequest* at, const OpenRequest* end, const RangeSource* source, int64_t min)
                : at_(at), end_(end), source_(source), min_(min) {
                skip();
            }
            const Candidate& operator*() const { return at_->candidate; }
            iterator& operator++() {
                ++at_;
                skip();
                return *this;
            }
            bool operator==(const iterator& o) const { return at_ == o.at_; }

        private:
            void skip() {
                while (at_ != end_ && (at_->source == source_ || at_->candidate.unreceived < min_)) ++at_;
            }
            const OpenRequest* at_;
            const OpenRequest* end_;
            const RangeSource* source_;
            int64_t min_;
        };
        Candidates(const std::vector<OpenRequest>& all, const RangeSource* source, int64_t min)
            : first_(all.data()), last_(all.data() + all.size()), source_(source), min_(min) {}
        iterator begin() const { return iterator(first_, last_, source_, min_); }
        iterator end() const { return iterator(last_, last_, source_, min_); }
        bool empty() const { return begin() == end(); }

    private:
        const OpenRequest* first_;
        const OpenRequest* last_;
        const RangeSource* source_;
        int64_t min_;
    };
    // The running requests of other sources that may be cut or taken over
    // for the source, latest expected end first; only those with at least
    // minUnreceived bytes still owed.
    Candidates candidatesFor(const std::shared_ptr<RangeSource>& source, int64_t minUnreceived) const;
    void collectOpenRequests(std::vector<OpenRequest>& out) const;
    // The file size is known and the source has shown its rate and connect
    // time; false otherwise.
    bool measured(const std::shared_ptr<RangeSource>& source, double& rate, double& latency) const;
    // Cuts the request of key for the source; none when it cannot be cut.
    std::shared_ptr<RangeDownloader> splitOne(const Candidate& c, const std::shared_ptr<RangeSource>& source,
                                              double rate, double latency);
    // The request of key has been cut to end before part: part goes back to
    // the flows and becomes the source's new request.
    std::shared_ptr<RangeDownloader> handOver(Key key, const util::Range& part,
                                              const std::shared_ptr<RangeSource>& source, const char* what);
    // The request of key is ended and all it owed (its one pending range)
    // becomes the source's new request; bytes it still delivers are booked
    // as late ones.
    std::shared_ptr<RangeDownloader> takeAll(Key key, const util::Range& owed,
                                             const std::shared_ptr<RangeSource>& source);

    std::shared_ptr<KelvraContext> context_;
    std::shared_ptr<KelvraDispatch> dispatch_;
    std::shared_ptr<io::Raf> raf_;
    std::shared_ptr<verifier::HeaderVerifier> hv_;
    std::shared_ptr<DownloadManager> downloadManager_;
    Clock clock_;
    TaskScheduler scheduleTask_;
    std::function<int64_t(const RangeDownloader&)> startTimeOf_;
    std::function<std::optional<int64_t>(RangeDownloader&, int64_t, int64_t)> cut_;

    std::map<Key, Entry> downloaders_;
    std::map<Key, util::RangeSet> pendingRanges_;
    std::set<Key> canceledDownloaders_;
    // Requests whose answer has been booked by connected.
    std::set<Key> connected_;
    std::shared_ptr<RangeDownloader> earlyAuthoritativeDownloader_;
    // Per source (by identity, never followed), the pace of its last request
    // that ran long enough to tell.
    std::map<const void*, double> sourcePace_;
    util::RateCalculator rc_;
    // Within a split pass the open requests are collected once, and again
    // only after a hand-over has changed them.
    bool inSplitPass_ = false;
    mutable bool openRequestsValid_ = false;
    mutable std::vector<OpenRequest> openRequests_;
    // Per source, the pace rateOf would read, while the open requests are
    // collected.
    struct SourcePace {
        const RangeSource* source;
        double pace;
    };
    mutable std::vector<SourcePace> sourcePaces_;
    // Within a split pass, what measured found for each source it was asked
    // about since the open requests were last collected: a free source is
    // asked by takeOverRange and again by splitRange, and its answer is the
    // same at the pass's one moment.
    struct SourceMeasure {
        const RangeSource* source;
        bool known;
        double rate;
        double latency;
    };
    mutable std::vector<SourceMeasure> measures_;
    // The rate rateOf reads for the source, from the paces read while the
    // open requests were collected (at that moment); valid while they are.
    double collectedRateOf(const RangeSource& source) const;
    // A scheduled-ranges line as last written: its value, the ranges in it
    // and where each of them ends in the value.
    struct ScheduledLine {
        std::string value;
        std::vector<util::Range> ranges;
        std::vector<size_t> ends;
    };
    // Brings the line in step with the flow, at most room bytes long (the
    // first line always holds the flow's first range).
    static void fillLine(ScheduledLine& line, const util::RangeSet& flow, size_t room, bool first);
    std::vector<ScheduledLine> headerLines_;
    // The lines last put into the request headers: lines that have not
    // changed are not written again, so that requests keep sharing one
    // header set.
    std::vector<std::string> writtenValues_;
    size_t writtenLines_ = 0;
};

}  // namespace kelvra
