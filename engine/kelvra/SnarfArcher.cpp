/*
 * Turns the byte counts of one range body into events for the dispatch. fireSnarfed adds up
 * counts, and flushEventsThen, through which reports, terminal events and stalls all pass, turns
 * the sum into a byte range that begins where the last report ended. The stall check measures from
 * the time of the last flush, so reporting puts a stall off. Methods call each other with monitor_
 * already held, so the monitor has to be reentrant.
 */
#include "kelvra/SnarfArcher.h"

#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/StallTimerTask.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/NameableTimer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.SnarfArcher");
    return log;
}

// Steady rather than wall time, so that setting the system clock cannot make a body look stalled
// or hold back a report.
int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // An addition overflows only when both operands have the same sign, so the sign of b tells the
    // direction: INT64_MAX + 1 gives INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t diff;
    // Here a negative b overflows upwards: INT64_MAX - (-1) gives INT64_MAX.
    if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? INT64_MAX : INT64_MIN;
    return diff;
}

}  // namespace

SnarfArcher::SnarfArcher(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                         std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                         std::shared_ptr<event::SnarfSource> eventSource, std::shared_ptr<KelvraContext> context,
                         Clock clock)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      dispatch_(std::move(dispatch)),
      eventSource_(std::move(eventSource)),
      context_(std::move(context)),
      clock_(clock ? std::move(clock) : Clock(steadyMillis)),
      r_(std::move(r)) {
    if (r_ && (r_->isMinNegInf() || r_->getMin() < 0))
        throw platform::IllegalArgumentException("Range must be positive or null (empty).");
    // The checks read the members because the arguments have been moved from by now.
    if (!headers_) throw platform::NullPointerException("headers");
    if (!dispatch_) throw platform::NullPointerException("dispatch");
    if (!eventSource_) throw platform::NullPointerException("eventSource");
    if (!context_) throw platform::NullPointerException("context");
    // Reports count on from the start of the range: for 100-199 a first batch of 10 bytes is
    // reported as 100-109.
    nextEventPos_ = r_ ? r_->getMin() : 0;
}

SnarfArcher::~SnarfArcher() {
    platform::Synchronized sync(monitor_);
    if (stallTimer_) stallTimer_->cancel();
}

std::shared_ptr<SnarfArcher> SnarfArcher::create(platform::URL url,
                                                 std::shared_ptr<const net::EndToEndHeaders> headers,
                                                 std::optional<util::Range> r,
                                                 std::shared_ptr<KelvraDispatch> dispatch,
                                                 std::shared_ptr<event::SnarfSource> eventSource,
                                                 std::shared_ptr<KelvraContext> context, Clock clock) {
    std::shared_ptr<SnarfArcher> archer(new SnarfArcher(std::move(url), std::move(headers), std::move(r),
                                                        std::move(dispatch), std::move(eventSource),
                                                        std::move(context), std::move(clock)));
    platform::Synchronized sync(archer->monitor_);
    // Scheduled here and not in the constructor, because weak_from_this yields an empty pointer
    // until a shared_ptr owns the archer.
    archer->scheduleStallCheck(std::max<int64_t>(0, archer->context_->getDownloadStallTime()));
    return archer;
}

void SnarfArcher::scheduleStallCheck(int64_t delay) {
    auto task = std::make_shared<StallTimerTask>(weak_from_this());
    stallTimer_ = task;
    try {
        context_->getTimer()->schedule(task, delay);
    } catch (const platform::IllegalStateException& e) {
        // The download's timer is gone (it is closing): the body goes unwatched.
        LOG4CXX_DEBUG(logger(), "Stall check not scheduled: " << platform::describe(e));
    }
}

void SnarfArcher::fireSnarfed(int64_t n) {
    platform::Synchronized sync(monitor_);
    nextEventCount_ = saturatingAdd(nextEventCount_, n);
    const int64_t now = clock_();
    // lastFlushTime_ starts at 0, so the first bytes go out at once when the clock reads more than
    // 50. After a flush at 1000, bytes at 1050 still wait and bytes at 1051 are reported. No timer
    // flushes waiting bytes by itself; they go with a later call, a stall or the terminal event.
    if (saturatingSub(now, lastFlushTime_) > FLUSH_INTERVAL) flushEvents(now);
}

void SnarfArcher::flushEvents() {
    platform::Synchronized sync(monitor_);
    flushEvents(clock_());
}

void SnarfArcher::flushEvents(int64_t time) { flushEventsThen(time, nullptr, nullptr); }

void SnarfArcher::flushEventsThen(int64_t time, std::shared_ptr<const event::SnarfEvent> then, const char* thenName) {
    platform::Synchronized sync(monitor_);
    // The report and the event after it go to the dispatch in one step, so
    // that a sleeping dispatch thread is woken once for both.
    std::array<util::ReflectiveEventDispatch::Firing, 2> group;
    size_t queued = 0;
    if (nextEventCount_ != 0) {
        // Both ends are inclusive, hence the - 1: position 100 with 50 bytes gives 100-149, and
        // the next report starts at 150.
        util::Range written(nextEventPos_, saturatingAdd(nextEventPos_, nextEventCount_ - 1));
        auto e = std::make_shared<event::SnarfEvent>(eventSource_, url_, headers_, written, r_);
        // The first bytes of a body may change the schedule (a running
        // open-ended request can be split once its body has begun): they go
        // at once unless told otherwise. Later batches only report progress
        // and may wait a little.
        group[queued++] = {std::move(e), "bytesSnarfed", reported_ || !firstReportAtOnce_};
    }
    if (then) group[queued++] = {std::move(then), thenName, false};
    if (queued > 0) dispatch_->fireAll(std::span(group.data(), queued));
    // Moved on only after fireAll has returned: if it throws, the bytes still count as unreported.
    if (nextEventCount_ != 0) {
        reported_ = true;
        nextEventPos_ = saturatingAdd(nextEventPos_, nextEventCount_);
        nextEventCount_ = 0;
    }
    // Reached even when there was nothing to report, so an empty flush also restarts the stall
    // time and clears the stall.
    lastFlushTime_ = time;
    setStalled(false);
}

void SnarfArcher::fireTerminal(const char* name, std::shared_ptr<const event::SnarfEvent> e) {
    platform::Synchronized sync(monitor_);
    // Done even when flushing or firing fails: the request has ended.
    struct Finish {
        SnarfArcher& a;
        ~Finish() { a.setDone(); }
    } finish{*this};
    if (!e) {
        // Bytes already written are reported even though the missing event is then refused.
        flushEvents();
        throw platform::NullPointerException("event");
    }
    flushEventsThen(clock_(), std::move(e), name);
}

void SnarfArcher::fireCompleted(std::shared_ptr<const event::SnarfEvent> e) {
    fireTerminal("snarfCompleted", std::move(e));
}

void SnarfArcher::fireFailed(std::shared_ptr<const event::SnarfEvent> e) { fireTerminal("snarfFailed", std::move(e)); }

void SnarfArcher::fireCanceled(std::shared_ptr<const event::SnarfEvent> e) {
    fireTerminal("snarfCanceled", std::move(e));
}

void SnarfArcher::setFirstReportAtOnce(bool atOnce) {
    platform::Synchronized sync(monitor_);
    firstReportAtOnce_ = atOnce;
}

void SnarfArcher::setContentRange(util::Range r) {
    platform::Synchronized sync(monitor_);
    // Changes only the range that later events name; the position of the next report stays where
    // it is.
    r_ = r;
}

void SnarfArcher::setDone() {
    platform::Synchronized sync(monitor_);
    // The flag is needed besides the cancel: a check that is already waiting for the lock then
    // neither fires nor schedules another.
    done_ = true;
    if (stallTimer_) stallTimer_->cancel();
}

bool SnarfArcher::isDone() const {
    platform::Synchronized sync(monitor_);
    return done_;
}

void SnarfArcher::setStalled(bool stalled) {
    platform::Synchronized sync(monitor_);
    stalled_ = stalled;
}

bool SnarfArcher::isStalled() const {
    platform::Synchronized sync(monitor_);
    return stalled_;
}

std::shared_ptr<SnarfArcher::StallTimerTask> SnarfArcher::getStallTimer() const {
    platform::Synchronized sync(monitor_);
    return stallTimer_;
}

void SnarfArcher::checkStall() {
    platform::Synchronized sync(monitor_);
    const int64_t stallTime = context_->getDownloadStallTime();
    const int64_t now = clock_();
    if (!done_ && !stalled_ && saturatingSub(now, lastFlushTime_) > stallTime) {
        auto stall = std::make_shared<event::SnarfEvent>(eventSource_, url_, nullptr, std::nullopt, r_);
        // Bytes not yet reported go out before the stall, so listeners never
        // count a body as stalled that has in fact delivered.
        flushEventsThen(clock_(), std::move(stall), "snarfStalled");
        // Set after the flush, because flushEventsThen clears the flag. While it is set, further
        // checks fire no second stall.
        stalled_ = true;
        // The platform's connections always carry a read time-out, so a
        // stalled read ends by itself at the latest then.
    }
    if (!done_) {
        // With a stall time of 5000, a last flush at 10000 and now 12000, the next check comes in
        // 3000 ms. At 15000 exactly 5000 ms have passed, which is not yet a stall; the delay would
        // be 0 and is raised to 1.
        int64_t delay = stalled_ ? stallTime
                                 : std::min(stallTime,
                                            saturatingSub(platform::Deadline::addMillis(lastFlushTime_, stallTime), now));
        scheduleStallCheck(std::max<int64_t>(1, delay));
    }
}

}  // namespace kelvra
