#pragma once
// Runs the range requests of one download: holds the download's range
// sources, decides which source may start a request now (a running request
// holds a slot), asks the scheduler what to fetch from it, follows the
// requests' connect and body events, moves a stalled request out of its slot
// so that another source can step in, and decides when the download is
// complete or has failed. What it learns it reports as events on the
// download's internal dispatch, with itself as their source.
//
// The slot rule (scheduleSome): at most kelvra.maxSlots (20) requests hold a
// slot at once. A pool source gets a slot when it would rank among the best
// kelvra.averageSlots (4) slot holders, widened by one for each of those best
// holders that is ready for a pipelined request; a source that has never
// connected, failed or stalled gets one probe request whatever its rank. A
// stalled request leaves its slot for a zombie slot and keeps running; when
// it reports progress again it takes a slot back, even above the limit.
//
// The download has failed when no source is left that could still make
// progress and no request holds a slot (unless kelvra.failSafe):
// downloadFailed then carries "All sources failed. Possible causes : " and
// the last error of every source. While the file size is unknown only
// authoritative sources can make progress (the others wait for an
// authoritative answer to bring the size), so the download also fails once
// the authorities are given up and nothing runs any more. Nothing can fail
// before go. States VIRGIN 0 -> STARTED 1 (go) -> DONE 2 (completed, failed
// or canceled) -> CLOSED 3 (nothing is left running). The state moves to DONE
// before the end event is fired, so exactly one end event is ever fired, also
// when firing fails on a closing dispatch. A source added once the engine is
// DONE is ignored: it could never be scheduled and would keep the engine from
// reaching CLOSED.
//
// Threads: the engine belongs to its dispatch thread. go, addRangeSource,
// removeRangeSource, scheduleSome, scheduleNonAuthoritativeSources and
// startClosing fail the assertion "Invocations only allowed on dispatch
// thread." elsewhere; checkDone, checkClosed, getExceptionString, the
// counters and the listener operations are called there by the engine and
// the dispatch. The collections need no lock. setHeaderVerifier, getState,
// getDispatch and close may be called on any thread. The state is changed
// under the engine's monitor so that close can wait on it for CLOSED; the
// monitor is otherwise held only for a field's read or change, never while
// listeners are called, events fired or another thread is waited for.
// close must not run on the dispatch thread ("close() not allowed on dispatch
// thread."): it posts its steps there, waits for them, and closes the
// requests on its own thread.
//
// Ownership: the engine must be owned by a std::shared_ptr before go or
// addRangeSource. The dispatch's registrations hold the engine (as listener
// of its sources and its requests) until those registrations are removed,
// which the end of each request, the removal of each source and close do; so
// an engine that can still be called is never destroyed under its running
// requests. The engine holds its listener for the range bookkeeping, which
// points back to it only weakly.

#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/PropertyChangeListener.h"
#include "kelvra/event/SnarfListener.h"
#include "platform/Monitor.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace io {
class Raf;
}

namespace util {
class TimerTask;
}

namespace kelvra {

namespace verifier {
class HeaderVerifier;
}

class DownloadManager;
class KelvraContext;
class KelvraDispatch;
class RangeDownloader;
class RangeScheduler;
class RangeSource;

class DownloadEngine : public event::ConnectSource,
                       public event::DownloadSource,
                       public event::ConnectListener,
                       public event::SnarfListener,
                       public event::PropertyChangeListener,
                       public std::enable_shared_from_this<DownloadEngine> {
public:
    static constexpr int32_t VIRGIN = 0;
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t DONE = 2;
    static constexpr int32_t CLOSED = 3;

    static constexpr const char* FAILURE_TEXT = "All sources failed. Possible causes : ";
    static constexpr int64_t CLOSE_TIMEOUT = 30000;

    // platform::NullPointerException without a context or a dispatch.
    DownloadEngine(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> dispatch);
    ~DownloadEngine() override;
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Once, before go (platform::IllegalStateException "HeaderVerifier
    // already set"); any thread. platform::NullPointerException for none.
    void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> verifier);

    // Starts the download on the data file with the range bookkeeping, whose
    // goal must already be set. platform::NullPointerException "raf is null"
    // / "null flow manager"; platform::IllegalStateException "state not
    // VIRGIN" / "verifier isn't set".
    void go(std::shared_ptr<io::Raf> raf, std::shared_ptr<DownloadManager> manager);

    // A source of another dispatch: platform::IllegalArgumentException
    // "Incompatible RangeSource, uses different dispatch.". A source that is
    // DONE, or added once the engine is DONE, is ignored.
    void addRangeSource(std::shared_ptr<RangeSource> source);
    // Cancels the source's requests (they leave their slots when their final
    // events arrive) and forgets the source.
    void removeRangeSource(std::shared_ptr<RangeSource> source);
    // Fills free slots.
    void scheduleSome();
    // Lets the sources that the header verifier does not call authoritative
    // take part from now on.
    void scheduleNonAuthoritativeSources();
    // Fires downloadCanceled unless the download has ended, and gives up every
    // source; does not wait.
    void startClosing();
    // Cancels the download and returns once every request has ended and the
    // engine is CLOSED, or once the close time-out has passed waiting for the
    // requests' final events (logged; the engine then stays DONE). A CLOSED
    // engine returns at once. An interrupt ends the waits early: the steps
    // left are queued without waiting, and the thread's interrupt flag is set
    // again on return.
    void close();
    // Milliseconds close waits for CLOSED once the requests are closed;
    // CLOSE_TIMEOUT by default.
    void setCloseTimeout(int64_t millis);

    // Whether the download has ended; fires downloadCompleted or
    // downloadFailed and enters DONE when it ends now.
    bool checkDone();
    // Whether the engine is CLOSED; enters CLOSED once the download has ended
    // and no slot, source, pool entry or running request is left.
    bool checkClosed();

    int32_t getState() const;
    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }
    // The recorded errors of the sources, each as "Kind: message", joined by
    // ", "; empty when none was recorded.
    std::string getExceptionString() const;

    // Request events.
    void connected(const event::ConnectEvent& e) override;
    void connectFailed(const event::ConnectEvent& e) override;
    void connectCanceled(const event::ConnectEvent& e) override;
    void connectStalled(const event::ConnectEvent& e) override;
    void bytesSnarfed(const event::SnarfEvent& e) override;
    void snarfCompleted(const event::SnarfEvent& e) override;
    void snarfFailed(const event::SnarfEvent& e) override;
    void snarfCanceled(const event::SnarfEvent& e) override;
    void snarfStalled(const event::SnarfEvent& e) override;
    // Source state changes.
    void propertyChange(const event::PropertyChangeEvent& e) override;

    // Diagnostics and tests (dispatch thread): requests in slots, in zombie
    // slots, and running at all; sources held; pool entries.
    size_t getSlotCount() const { return slots_.size(); }
    size_t getZombieSlotCount() const { return zombieSlots_.size(); }
    size_t getRunningCount() const { return downloaders_.size(); }
    size_t getRangeSourceCount() const { return rangeSources_.size(); }
    size_t getPoolSize() const { return rangeSourcePool_.size(); }

    std::string toString() const override;

protected:
    // The scheduler of a download started by go: a StreamingScheduler over
    // the context, the dispatch, the data file, the verifier and the
    // bookkeeping, which takes the file size from the verifier. Overridden by
    // tests.
    virtual std::shared_ptr<RangeScheduler> createScheduler(const std::shared_ptr<io::Raf>& raf,
                                                            const std::shared_ptr<DownloadManager>& manager);
    // Schedules the one-shot refresh task on the context's timer. Overridden
    // by tests, which run the task themselves instead of waiting for it.
    virtual void scheduleRefreshTask(const std::shared_ptr<util::TimerTask>& task, int64_t delayMillis);

private:
    class ScheduleListener;
    // A request is known by its identity as an event source.
    using Key = const void*;

    void checkDispatchThread() const;
    void setState(int32_t newState);
    std::shared_ptr<verifier::HeaderVerifier> getVerifier() const;
    bool isAuthoritative(const RangeSource& source) const;

    // The slot moves.
    void stalled(Key rd);
    void stallSlot(Key rd);
    void unstallSlot(Key rd);
    void rangeDownloadDone(Key rd);
    // Whether a source is left that may still be given a request: any
    // source once the file size is known, else an authoritative one.
    bool hasSourceThatCanProgress() const;
    // Records the request's error for its source.
    void recordException(Key rd, const std::exception_ptr& error);
    // Steps 1 to 4 of removing a source, also used by startClosing.
    void giveUpSource(const std::shared_ptr<RangeSource>& source);

    // The slot holders best first, and how many of the best averageSlots
    // are ready for a pipelined request; built when first needed in a pass.
    struct Ranking {
        std::vector<std::shared_ptr<RangeSource>> holders;
        size_t averageSlots = 0;
        size_t pipelined = 0;
        bool valid = false;
        // kelvra.averageSlots, read once per pass (a property look-up).
        std::optional<size_t> averageSetting;
    };
    size_t averageSlotsOf(Ranking& ranking) const;
    void rank(Ranking& ranking) const;
    // Ranking position check and request start for one pool walk step.
    bool mayStart(const RangeSource& q, Ranking& ranking) const;
    void startRequest(const std::shared_ptr<RangeDownloader>& rd, const std::shared_ptr<RangeSource>& source);
    // A scheduling pass after the events queued so far (one for a burst).
    void requestScheduling();
    // With nothing left to schedule: free sources take over the back part
    // of running requests that would end last.
    void splitSome();
    // Sets connectsAtOnce_ from what a connect could lead to now (see there),
    // with whether flows are left as the caller has just seen it (a look at
    // the flows takes the bookkeeping's lock, which the workers' writes hold)
    // and the pass's slot limit.
    void refreshConnectHint(bool flowsLeft, size_t maxSlots);
    // Arms the one-shot schedule refresh, replacing an armed one.
    void armRefresh();
    void cancelRefresh();
    void refreshStep();

    // An end event (completed, failed, canceled) with the engine as source.
    std::shared_ptr<const event::DownloadEvent> endEvent(std::exception_ptr error = nullptr);

    struct Running {
        std::shared_ptr<RangeDownloader> rd;
        std::shared_ptr<RangeSource> source;
    };

    // Guards the changes of state_, verifier_ and scheduleTimerTask_; waited
    // on by close. The state is read without it (event texts read it, and
    // must take no lock).
    mutable platform::Monitor monitor_;
    std::atomic<int32_t> state_{VIRGIN};
    std::shared_ptr<verifier::HeaderVerifier> verifier_;
    std::shared_ptr<util::TimerTask> scheduleTimerTask_;
    std::atomic<int64_t> closeTimeoutMillis_{CLOSE_TIMEOUT};

    // Dispatch thread only.
    std::set<Key> slots_;
    std::set<Key> zombieSlots_;
    // Requests that answered while a source waited for a split: asked again
    // at their first body bytes, when their body reader has placed them
    // (an open request can only be cut once it is known where it ends).
    std::set<Key> splitAtBody_;
    std::map<Key, Running> downloaders_;
    std::vector<std::pair<std::shared_ptr<RangeSource>, std::exception_ptr>> sourceExceptions_;
    std::shared_ptr<RangeScheduler> scheduler_;
    std::shared_ptr<ScheduleListener> scheduleListener_;
    std::shared_ptr<DownloadManager> downloadManager_;
    std::vector<std::shared_ptr<RangeSource>> rangeSources_;
    std::vector<std::shared_ptr<RangeSource>> rangeSourcePool_;
    bool schedulingRequested_ = false;
    // Whether the requests' connects must wake the dispatch thread: only
    // once no flows are left, while a free source waits in the pool with a
    // free slot for a request to split, which a connect makes splittable.
    // Otherwise a connect changes nothing the engine acts on (the body's own
    // events follow on the same worker, and the stall watch runs there), so
    // it may ride with the next wake-up. Set on the dispatch thread by every
    // scheduling and split pass; read by the requests' workers. Shared with
    // them, as they may outlive the engine.
    const std::shared_ptr<std::atomic<bool>> connectsAtOnce_ = std::make_shared<std::atomic<bool>>(true);

    const std::shared_ptr<KelvraContext> context_;
    const std::shared_ptr<KelvraDispatch> dispatch_;
};

}  // namespace kelvra
