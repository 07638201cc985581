/*
 * Holds the state of a verification and reports its progress as events. The setters supply the
 * collaborators, startVerification checks them and runs doVerification on its own thread or the
 * caller's, and findings go through bytesVerified, bytesCorrupted and verificationFailed to the
 * dispatch. Completion is reported by checkDone or setGoal once the verified ranges cover the
 * goal. monitor_ guards the life cycle and is held while events are fired; it is entered again by
 * the getters used on the way, so it must be reentrant. fieldsLock_ guards the goal, the verified
 * ranges, the repair file and the key, and is taken alone or inside monitor_, not around it.
 */
#include "kelvra/verifier/AbstractContentVerifier.h"

#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/verifier/PrivilegedReaderThread.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <utility>

namespace kelvra::verifier {

namespace {

// Created at the first log call rather than during static initialization, whose order across
// source files is not fixed.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.kelvra.verifier.AbstractContentVerifier");
    return l;
}

}  // namespace

AbstractContentVerifier::~AbstractContentVerifier() = default;

util::RangeSet AbstractContentVerifier::alignRanges(const util::RangeSet& ranges, int64_t) { return ranges; }

std::shared_ptr<KelvraDispatch> AbstractContentVerifier::getDispatch() {
    platform::Synchronized sync(monitor_);
    if (!dispatch_) throw platform::IllegalStateException("Dispatch must be set prior to starting verification");
    return dispatch_;
}

// The check looks at the stored pointer, so passing null leaves the dispatch unset and a later
// call is still accepted.
void AbstractContentVerifier::setDispatch(std::shared_ptr<KelvraDispatch> dispatch) {
    platform::Synchronized sync(monitor_);
    if (dispatch_) throw platform::IllegalStateException("Dispatch cannot be set more than once");
    dispatch_ = std::move(dispatch);
}

std::shared_ptr<event::VerificationSource> AbstractContentVerifier::getEventSource() {
    platform::Synchronized sync(monitor_);
    // The flag tells a source that was never set from one that was set and has since been
    // destroyed; the weak pointer alone looks the same in both cases.
    if (!eventSourceSet_)
        throw platform::IllegalStateException("Event source must be set prior to starting verification");
    auto source = eventSource_.lock();
    if (!source) throw platform::IllegalStateException("The event source is gone");
    return source;
}

// Unlike the dispatch, the source may be replaced, and null clears it. It is held weakly, so the
// verifier does not keep its source alive.
void AbstractContentVerifier::setEventSource(std::shared_ptr<event::VerificationSource> source) {
    platform::Synchronized sync(monitor_);
    eventSourceSet_ = source != nullptr;
    eventSource_ = source;
}

std::shared_ptr<throttle::Throttle> AbstractContentVerifier::getThrottle() {
    platform::Synchronized sync(monitor_);
    return throttle_;
}

void AbstractContentVerifier::setThrottle(std::shared_ptr<throttle::Throttle> throttle) {
    platform::Synchronized sync(monitor_);
    throttle_ = std::move(throttle);
}

void AbstractContentVerifier::setRepairRaf(std::shared_ptr<RepairRaf> raf) {
    std::lock_guard<std::mutex> g(fieldsLock_);
    if (repairRaf_) throw platform::IllegalStateException("repairRaf already set");
    repairRaf_ = std::move(raf);
}

std::shared_ptr<RepairRaf> AbstractContentVerifier::getRepairRaf() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    if (!repairRaf_) throw platform::IllegalStateException("Repair raf must be set prior to starting verification");
    return repairRaf_;
}

void AbstractContentVerifier::setPrivilegedReaderKey(std::shared_ptr<const void> key) {
    std::lock_guard<std::mutex> g(fieldsLock_);
    if (key_) throw platform::IllegalStateException("key already set");
    key_ = std::move(key);
}

// Returns null when no key is set, where getRepairRaf throws.
std::shared_ptr<const void> AbstractContentVerifier::getPrivilegedReaderKey() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return key_;
}

// The caller must hold fieldsLock_. With a goal of bytes 0 to 99 and only 0 to 49 verified this is
// false; it turns true once 50 to 99 is added.
bool AbstractContentVerifier::covers() const {
    // An empty goal is always covered, a missing one never.
    return goal_ && verified_.contains(*goal_);
}

bool AbstractContentVerifier::isComplete() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return covers();
}

std::optional<util::RangeSet> AbstractContentVerifier::getGoal() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return goal_;
}

util::RangeSet AbstractContentVerifier::getVerified() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    // Cloned under the lock, so the caller's set stays as it is while bytesVerified goes on adding
    // to the original.
    return verified_.clone();
}

bool AbstractContentVerifier::isDone() {
    platform::Synchronized sync(monitor_);
    return done_;
}

bool AbstractContentVerifier::closeCalled() {
    platform::Synchronized sync(monitor_);
    return closed_;
}

std::shared_ptr<PrivilegedReaderThread> AbstractContentVerifier::getThread() {
    platform::Synchronized sync(monitor_);
    return t_;
}

// Throws when the event source is unset or gone, so in that case nothing is fired.
std::shared_ptr<event::VerificationEvent> AbstractContentVerifier::newEvent(const std::optional<util::Range>& range) {
    auto source = getEventSource();
    return range ? std::make_shared<event::VerificationEvent>(std::move(source), *range)
                 : std::make_shared<event::VerificationEvent>(std::move(source));
}

void AbstractContentVerifier::fire(const char* name, std::shared_ptr<event::VerificationEvent> e) {
    auto dispatch = getDispatch();
    const std::string op(name);
    if (op == "bytesVerified") dispatch->fireBytesVerified(std::move(e));
    else if (op == "bytesCorrupted") dispatch->fireBytesCorrupted(std::move(e));
    else if (op == "verificationCompleted") dispatch->fireVerificationCompleted(std::move(e));
    else dispatch->fireVerificationFailed(std::move(e));
}

// A goal that is already covered completes at once. An empty goal is such a case, so setting one
// before the dispatch and the event source makes this throw, with the goal already stored.
void AbstractContentVerifier::setGoal(const util::RangeSet& goal) {
    platform::Synchronized sync(monitor_);
    bool coveredNow;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        goal_ = goal.clone();
        coveredNow = covers();
    }
    if (!done_ && coveredNow) {
        fire("verificationCompleted", newEvent(std::nullopt));
        // Set after the fire, so that a fire that throws leaves completion to be reported by a
        // later call.
        done_ = true;
    }
    // Wakes a running thread so that it can take up the new goal.
    if (t_) t_->interrupt();
}

// Reports completion at most once: the test and the setting of done_ happen under one hold of
// monitor_, and later calls return at the first line.
bool AbstractContentVerifier::checkDone() {
    platform::Synchronized sync(monitor_);
    if (done_) return true;
    bool coveredNow;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        coveredNow = covers();
    }
    if (!coveredNow) return false;
    fire("verificationCompleted", newEvent(std::nullopt));
    done_ = true;
    return true;
}

// Records the range before firing, so a listener that calls getVerified already finds it there.
// Without a range the event is fired but nothing is recorded. Completion is not tested here; that
// is left to checkDone.
void AbstractContentVerifier::bytesVerified(const std::optional<util::Range>& range) {
    platform::Synchronized sync(monitor_);
    if (closed_) return;
    if (range) {
        std::lock_guard<std::mutex> g(fieldsLock_);
        verified_.add(*range);
    }
    fire("bytesVerified", newEvent(range));
}

void AbstractContentVerifier::bytesCorrupted(const util::Range& range) {
    platform::Synchronized sync(monitor_);
    if (closed_) return;
    fire("bytesCorrupted", newEvent(range));
}

void AbstractContentVerifier::verificationFailed(std::exception_ptr error) {
    platform::Synchronized sync(monitor_);
    if (closed_) return;
    if (!error) {
        fire("verificationFailed", newEvent(std::nullopt));
        return;
    }
    fire("verificationFailed", std::make_shared<event::VerificationEvent>(getEventSource(), std::move(error)));
}

void AbstractContentVerifier::verificationFailed() { verificationFailed(nullptr); }

// Does not wait for the thread to end. Once closed_ is set, verified, corrupted and failed reports
// are dropped silently; calling this again does no harm.
void AbstractContentVerifier::close() {
    platform::Synchronized sync(monitor_);
    if (t_) t_->interrupt();
    closed_ = true;
}

void AbstractContentVerifier::startVerification() {
    std::shared_ptr<PrivilegedReaderThread> thread;
    {
        platform::Synchronized sync(monitor_);
        bool complete;
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            // An empty goal counts as present; only a goal that was never set fails the test. The
            // throttle is not required.
            complete = repairRaf_ && key_ && goal_;
        }
        if (!dispatch_ || !eventSourceSet_ || !complete)
            throw platform::IllegalStateException("Missing required field(s) for verification");
        if (isActive()) {
            // The thread holds the verifier only while it runs, so that a
            // verifier nobody uses any more is not kept alive by its own
            // finished thread.
            std::weak_ptr<AbstractContentVerifier> weakSelf = weak_from_this();
            // The weak pointer is expired when no shared_ptr owns the object; the thread would
            // then find nothing to lock and end without verifying.
            if (weakSelf.expired())
                throw platform::IllegalStateException("A content verifier must be owned by a shared_ptr");
            thread = PrivilegedReaderThread::create(
                [weakSelf] {
                    if (auto self = weakSelf.lock()) self->runThread();
                },
                toString(), getPrivilegedReaderKey());
            thread->setDaemon(true);
            // Stored before the thread starts: a short run could otherwise clear t_ first, and the
            // finished thread would then be put back.
            t_ = thread;
        }
    }
    if (thread) {
        // Started after monitor_ is released, so the new thread is not held up when it needs it.
        thread->start();
        return;
    }
    // The inactive form verifies on the caller's thread, and a failure reaches the caller instead
    // of being logged as in runThread.
    doVerification();
    close();
}

// Catches what doVerification throws, because an exception leaving a thread's function would
// otherwise have no caller to handle it, and so that close still runs after a failure.
void AbstractContentVerifier::runThread() {
    try {
        doVerification();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), toString() << ": verification ended with " << platform::describe(e));
    } catch (...) {
        LOG4CXX_WARN(logger(), toString() << ": verification ended with an unknown failure");
    }
    try {
        {
            platform::Synchronized sync(monitor_);
            // Cleared before close, which would otherwise interrupt the very thread that is
            // running it.
            t_.reset();
        }
        close();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), toString() << ": close failed: " << platform::describe(e));
    }
}

}  // namespace kelvra::verifier
