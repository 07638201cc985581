#include "kelvra/verifier/NopVerifier.h"

#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/VerificationEvent.h"
#include "platform/Exception.h"

#include <utility>
#include <vector>

namespace kelvra::verifier {

NopVerifier::NopVerifier(int64_t) {}

// There is no block size to widen to, so the ranges come back as they are and the limit is not
// applied.
util::RangeSet NopVerifier::alignRanges(const util::RangeSet& ranges, int64_t) { return ranges; }

void NopVerifier::close() {
    platform::Synchronized sync(lock_);
    // A second close must skip setState, which throws when the state does not rise.
    if (state_ != CLOSED) setState(CLOSED);
}

std::shared_ptr<KelvraDispatch> NopVerifier::getDispatch() {
    platform::Synchronized sync(sourceLock_);
    return dispatch_;
}

void NopVerifier::setDispatch(std::shared_ptr<KelvraDispatch> dispatch) {
    platform::Synchronized sync(sourceLock_);
    dispatch_ = std::move(dispatch);
}

std::shared_ptr<event::VerificationSource> NopVerifier::getEventSource() {
    platform::Synchronized sync(sourceLock_);
    // An expired weak pointer looks just like an empty one, so the flag tells "never set" from
    // "gone". Setting a null source clears it again.
    if (!eventSourceSet_)
        throw platform::IllegalStateException("Event source must be set prior to starting verification");
    auto source = eventSource_.lock();
    if (!source) throw platform::IllegalStateException("The event source is gone");
    return source;
}

void NopVerifier::setEventSource(std::shared_ptr<event::VerificationSource> source) {
    platform::Synchronized sync(sourceLock_);
    eventSourceSet_ = source != nullptr;
    eventSource_ = source;
}

std::shared_ptr<throttle::Throttle> NopVerifier::getThrottle() {
    platform::Synchronized sync(lock_);
    return throttle_;
}

void NopVerifier::setThrottle(std::shared_ptr<throttle::Throttle> throttle) {
    platform::Synchronized sync(lock_);
    throttle_ = std::move(throttle);
}

bool NopVerifier::isClosed() { return getState() == CLOSED; }

bool NopVerifier::coversGoal() const {
    // Without a goal nothing counts as covered, however many bytes have been verified.
    if (!goal_) return false;
    return verified_.contains(*goal_);
}

bool NopVerifier::isComplete() {
    // The monitor is only ever held briefly (events are queued, never
    // delivered, under it), so taking it here costs a caller nothing.
    platform::Synchronized sync(lock_);
    return coversGoal();
}

void NopVerifier::setGoal(const util::RangeSet& goal) {
    platform::Synchronized sync(lock_);
    goal_ = goal;
    // Earlier bytes may already cover the new goal: with bytes 0 to 99 verified, a goal of 0 to 49
    // completes here. Dispatch and source must be set by then, or the fire throws.
    checkDone();
}

void NopVerifier::startVerification() {
    platform::Synchronized sync(lock_);
    // This also refuses a start after close or after the download has ended.
    if (state_ > VIRGIN) throw platform::IllegalStateException("Verification already started.");
    setState(STARTED);
}

int32_t NopVerifier::getState() {
    platform::Synchronized sync(lock_);
    return state_;
}

void NopVerifier::setState(int32_t state) {
    platform::Synchronized sync(lock_);
    // Steps may be skipped, as when close goes from 0 straight to 3, but repeating a state throws.
    if (state <= state_) throw platform::IllegalStateException("State changes must be strictlyincreasing");
    state_ = state;
    lock_.notifyAll();
}

std::shared_ptr<event::VerificationEvent> NopVerifier::newEvent(std::optional<util::Range> r) {
    std::shared_ptr<event::VerificationSource> source = getEventSource();
    return r ? std::make_shared<event::VerificationEvent>(std::move(source), *r)
             : std::make_shared<event::VerificationEvent>(std::move(source));
}

std::shared_ptr<event::VerificationEvent> NopVerifier::failureEvent(const event::DownloadEvent& e) {
    if (!e.getException()) return newEvent();
    return std::make_shared<event::VerificationEvent>(getEventSource(), e.getException());
}

std::shared_ptr<KelvraDispatch> NopVerifier::dispatch() {
    std::shared_ptr<KelvraDispatch> d = getDispatch();
    if (!d) throw platform::NullPointerException("Dispatch must be set prior to starting verification");
    return d;
}

bool NopVerifier::checkDone() {
    platform::Synchronized sync(lock_);
    if (done_) return true;
    if (!coversGoal()) return false;
    // Fired before done_ is set, so a throw for a missing dispatch or source leaves a later call
    // free to try again. The state is left alone, so bytes are still reported afterwards.
    dispatch()->fireVerificationCompleted(newEvent());
    done_ = true;
    return true;
}

void NopVerifier::bytesReceived(const event::DownloadEvent& e) {
    platform::Synchronized sync(lock_);
    if (state_ >= DONE || !e.getRange()) return;
    // Bytes come once each as a rule: a batch that touches nothing verified
    // yet is passed on whole, without taking the verified set (which grows
    // with every batch of a download) away from it.
    if (!verified_.intersects(*e.getRange())) {
        const std::shared_ptr<KelvraDispatch> d = dispatch();
        d->fireBytesVerified(std::make_shared<event::VerificationEvent>(getEventSource(), *e.getRange()));
        verified_.add(*e.getRange());
        return;
    }
    util::RangeSet fresh(*e.getRange());
    fresh.remove(verified_);
    if (fresh.isEmpty()) return;
    std::vector<util::Range> ranges(fresh.begin(), fresh.end());
    // Looked up once for all the ranges of the batch.
    const std::shared_ptr<KelvraDispatch> d = dispatch();
    const std::shared_ptr<event::VerificationSource> source = getEventSource();
    for (const util::Range& r : ranges) {
        d->fireBytesVerified(std::make_shared<event::VerificationEvent>(source, r));
        verified_.add(r);
    }
}

void NopVerifier::downloadCompleted(const event::DownloadEvent&) {
    platform::Synchronized sync(lock_);
    if (state_ >= DONE) return;
    // The goal is not consulted here; the end of the download is enough.
    dispatch()->fireVerificationCompleted(newEvent());
    setState(DONE);
}

void NopVerifier::downloadFailed(const event::DownloadEvent& e) {
    platform::Synchronized sync(lock_);
    if (state_ >= DONE) return;
    // The engine's failure travels on: whichever of the engine's and this
    // verifier's end events reaches the client first decides its error.
    dispatch()->fireVerificationFailed(failureEvent(e));
    setState(DONE);
}

void NopVerifier::downloadCanceled(const event::DownloadEvent& e) {
    platform::Synchronized sync(lock_);
    if (state_ >= DONE) return;
    dispatch()->fireVerificationCanceled(failureEvent(e));
    setState(DONE);
}

}  // namespace kelvra::verifier
