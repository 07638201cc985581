/*
 * Turns received-bytes events into verdicts on ranges, looking at the delivering URL and not at
 * the bytes themselves. Listener calls put events into pendingRanges_ and wake the thread in
 * doVerification, which takes one event at a time, cuts out what receivedBytes_ already holds,
 * waits for throttle tokens and then calls bytesVerified or corrupted. The monitor is let go
 * during throttle waits and repair-file work, so finished() is asked again before a verdict is
 * given.
 */
#include "kelvrautil/AuthVerifier.h"

#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/VerificationEvent.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "throttle/Throttle.h"

#include <utility>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.AuthVerifier");
    return l;
}

}  // namespace

std::shared_ptr<AuthVerifier> AuthVerifier::createContentVerifier(
    std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier) {
    // Refused here because toString and doVerification dereference the header verifier without a
    // check.
    if (!headerVerifier) throw platform::NullPointerException("headerVerifier");
    return std::shared_ptr<AuthVerifier>(new AuthVerifier(std::move(headerVerifier)));
}

AuthVerifier::AuthVerifier(std::shared_ptr<kelvra::verifier::HeaderVerifier> headerVerifier)
    : headerVerifier_(std::move(headerVerifier)) {}

std::string AuthVerifier::toString() const {
    return "AuthVerifier (" + headerVerifier_->getAuthority().toString() + " )";
}

bool AuthVerifier::isClosed() {
    platform::Synchronized sync(getMonitor());
    return closed_;
}

util::RangeSet AuthVerifier::getReceivedBytes() {
    platform::Synchronized sync(getMonitor());
    return receivedBytes_;
}

// The flag is set before the wake-up, so a thread roused from its wait sees it and leaves. The
// base class's close runs after the monitor is released, and a second call returns before reaching
// it.
void AuthVerifier::close() {
    {
        platform::Synchronized sync(getMonitor());
        if (closed_) return;
        LOG4CXX_DEBUG(logger(), "Closing auth verifier");
        closed_ = true;
        pendingRanges_.clear();
        getMonitor().notifyAll();
    }
    AbstractContentVerifier::close();
}

void AuthVerifier::bytesReceived(const kelvra::event::DownloadEvent& e) {
    platform::Synchronized sync(getMonitor());
    if (closed_) return;
    // Bounded by the download: one event per delivered piece of a request,
    // taken off as fast as the throttle lets the thread judge them.
    pendingRanges_.push_back(e);
    getMonitor().notifyAll();
}

void AuthVerifier::downloadFailed(const kelvra::event::DownloadEvent&) {
    platform::Synchronized sync(getMonitor());
    if (closed_) return;
    verificationFailed();
}

void AuthVerifier::downloadCanceled(const kelvra::event::DownloadEvent&) {
    platform::Synchronized sync(getMonitor());
    if (closed_) return;
    getDispatch()->fireVerificationCanceled(std::make_shared<kelvra::event::VerificationEvent>(getEventSource()));
}

bool AuthVerifier::finished() { return closed_ || checkDone(); }

// Must be entered without the monitor held, because the io lock has to be taken first; the
// opposite order could deadlock with a thread that keeps to the rule.
void AuthVerifier::corrupted(const util::Range& u) {
    std::shared_ptr<kelvra::RepairRaf> raf = getRepairRaf();
    // The engine's repair relies on the bytes being unwritten before it
    // hears of them; the io lock comes before the monitor.
    platform::Synchronized io(*raf->getIoLock());
    {
        platform::Synchronized sync(getMonitor());
        if (finished()) return;
        // The repaired copy is judged in its turn.
        receivedBytes_.remove(u);
    }
    // By now u has left receivedBytes_, so a fresh copy delivered right after the unwrite counts
    // as unseen and is judged.
    if (raf->isCommitted(u)) raf->unwrite(u);
    bytesCorrupted(u);
}

void AuthVerifier::doVerification() {
    for (;;) {
        std::optional<kelvra::event::DownloadEvent> event;
        {
            platform::Synchronized sync(getMonitor());
            if (finished()) break;
            // A wake-up need not bring an event: close empties the queue before it notifies, and
            // an interrupt ends the wait as well.
            while (pendingRanges_.empty()) {
                try {
                    getMonitor().wait();
                } catch (const platform::InterruptedException&) {
                    // A new goal or a close: looked at below.
                }
                if (finished()) break;
            }
            if (finished()) break;
            event.emplace(std::move(pendingRanges_.front()));
            pendingRanges_.pop_front();
        }
        if (!event->getRange()) continue;
        // Bytes already taken up are cut out: with 0-99 in receivedBytes_, an event for 50-149
        // leaves 100-149 to judge.
        util::RangeSet unseen(*event->getRange());
        {
            platform::Synchronized sync(getMonitor());
            unseen.remove(receivedBytes_);
        }
        for (const util::Range& u : unseen) {
            {
                platform::Synchronized sync(getMonitor());
                // Leaves only the loop over the ranges; the outer loop then asks finished() itself
                // and ends the thread's work.
                if (finished()) break;
            }
            std::shared_ptr<throttle::Throttle> throttle = getThrottle();
            if (throttle) {
                LOG4CXX_DEBUG(logger(), "Waiting for throttle");
                if (!u.isMinNegInf() && !u.isMaxPosInf()) {
                    // Both ends are inclusive, so 0-99 costs 100 tokens; if one call grants 60,
                    // the next asks for 40. A range open at either end has no length to count and
                    // skips this wait.
                    for (int64_t left = u.getMax() - u.getMin() + 1; left > 0;) left -= throttle->getTokens(left);
                }
                LOG4CXX_DEBUG(logger(), "Done waiting for throttle");
                platform::Synchronized sync(getMonitor());
                if (finished()) break;
            }
            bool good = false;
            {
                platform::Synchronized sync(getMonitor());
                receivedBytes_.add(u);
                if (finished()) break;
                // An event without a URL has no origin to check, so its bytes count as bad.
                good = event->getURL() && headerVerifier_->isAuthoritative(*event->getURL());
                if (good) {
                    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "Verified range " << u.toString());
                    bytesVerified(u);
                }
            }
            if (!good) corrupted(u);
        }
    }
    platform::Synchronized sync(getMonitor());
    // The loop also ends on a close, so completeness is asked for before it is logged.
    if (isComplete()) LOG4CXX_INFO(logger(), "Verification complete");
}

}  // namespace kelvrautil
