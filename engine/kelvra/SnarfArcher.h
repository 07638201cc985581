#pragma once
// The event side of one range body: batches written bytes into bytesSnarfed
// events (at most one per 50 ms; all but the first as progress, see
// KelvraDispatch, and the first too where setFirstReportAtOnce(false) says
// so), fires the body's single terminal event
// (after a last bytesSnarfed for bytes not yet reported) and, with a
// StallTimerTask on the context's timer, fires snarfStalled once the body has
// reported nothing for kelvra.downloadStallTime ms. A stalled body is not
// ended: the next flush clears the stall, and only then is the body watched
// again.
//
// API:
//   create(url, headers, r, dispatch, eventSource, context[, clock])
//       schedules the first stall check; same range rule as RangeSnarfer;
//       other arguments required (platform::NullPointerException)
//   fireSnarfed(n)        n more bytes written
//   flushEvents([time])   reports the unreported bytes now
//   setFirstReportAtOnce(b)  whether the first report wakes the dispatch
//   fireCompleted(e) / fireFailed(e) / fireCanceled(e)   the terminal event
//   setDone(), isDone(), setStalled(b), isStalled()
//
// Every operation holds the archer's lock, which orders batches, the stall
// check and the terminal event: nothing is queued after the terminal event.
// The last report and the event that follows it (the terminal event, a
// stall) are queued in one step (ReflectiveEventDispatch::fireAll), so that
// they wake a sleeping dispatch thread once.

#include "kelvra/event/SnarfEvent.h"
#include "kelvra/event/SnarfSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvra {

class KelvraContext;
class KelvraDispatch;

class SnarfArcher : public std::enable_shared_from_this<SnarfArcher> {
public:
    class StallTimerTask;  // kelvra/StallTimerTask.h

    // Milliseconds, the steady clock by default.
    using Clock = std::function<int64_t()>;

    // bytesSnarfed is queued at most once per this many ms.
    static constexpr int64_t FLUSH_INTERVAL = 50;

    static std::shared_ptr<SnarfArcher> create(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                                               std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                                               std::shared_ptr<event::SnarfSource> eventSource,
                                               std::shared_ptr<KelvraContext> context, Clock clock = {});
    ~SnarfArcher();
    SnarfArcher(const SnarfArcher&) = delete;
    SnarfArcher& operator=(const SnarfArcher&) = delete;

    void fireSnarfed(int64_t n);
    void flushEvents();
    void flushEvents(int64_t time);
    void fireCompleted(std::shared_ptr<const event::SnarfEvent> e);
    void fireFailed(std::shared_ptr<const event::SnarfEvent> e);
    void fireCanceled(std::shared_ptr<const event::SnarfEvent> e);

    // Whether the first bytesSnarfed of the body is queued as a plain event
    // (the default), waking the dispatch thread at once, or as progress
    // like the later ones. The first bytes of an open-ended request let the
    // engine split it (only then is it known where it ends), so they go at
    // once; a bounded request was open to a split from its connect on.
    void setFirstReportAtOnce(bool atOnce);

    // The content range later events carry (a body cut short names its new
    // end).
    void setContentRange(util::Range r);

    void setDone();
    bool isDone() const;
    void setStalled(bool stalled);
    bool isStalled() const;

    // The stall check that is scheduled now (tests run it by hand).
    std::shared_ptr<StallTimerTask> getStallTimer() const;

private:
    // Flushes pending progress, fires the terminal event of that name and
    // marks the request done.
    void fireTerminal(const char* name, std::shared_ptr<const event::SnarfEvent> e);
    // flushEvents(time), with the event `then` of that name queued right
    // behind the report (none: the report alone).
    void flushEventsThen(int64_t time, std::shared_ptr<const event::SnarfEvent> then, const char* thenName);
    friend class StallTimerTask;

    SnarfArcher(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers, std::optional<util::Range> r,
                std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<event::SnarfSource> eventSource,
                std::shared_ptr<KelvraContext> context, Clock clock);

    // The stall check of the timer task.
    void checkStall();
    // Schedules a new stall check after delay ms. Caller holds monitor_.
    void scheduleStallCheck(int64_t delay);

    const platform::URL url_;
    const std::shared_ptr<const net::EndToEndHeaders> headers_;
    const std::shared_ptr<KelvraDispatch> dispatch_;
    const std::shared_ptr<event::SnarfSource> eventSource_;
    const std::shared_ptr<KelvraContext> context_;
    const Clock clock_;

    mutable platform::Monitor monitor_;  // guards everything below
    std::optional<util::Range> r_;
    int64_t lastFlushTime_ = 0;
    int64_t nextEventPos_ = 0;
    int64_t nextEventCount_ = 0;
    bool reported_ = false;  // a bytesSnarfed has been queued
    bool firstReportAtOnce_ = true;
    std::shared_ptr<StallTimerTask> stallTimer_;
    bool done_ = false;
    bool stalled_ = false;
};

}  // namespace kelvra
