/*
 * Keeps the per-node state sets of one tree and lets threads sleep until a node is written or
 * verified. The public methods here take the monitor before they touch a set; waitUntil relies on
 * its caller holding it. A waiter registers its node and then sleeps, and the setters wake the
 * sleepers when they find the node registered. Written and discarded are separate sets: a node
 * dropped from memory still counts as written, and isReadable combines the two.
 */
#include "thex/HashTracker.h"

#include "thex/ThexConstants.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <algorithm>

namespace thex {

namespace {
log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.thex.HashTracker");
    return log;
}
}  // namespace

HashTracker::HashTracker(std::chrono::milliseconds retestInterval) : retestInterval_(retestInterval) {}

// Registers the node without sleeping, for callers that wait on getMonitor() themselves;
// setVerified takes the entry out again when it fires.
void HashTracker::addVerifyNotifyIndex(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    verifyNotifyIndexes_.add(hashIndex);
}

void HashTracker::addWriteNotifyIndex(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    writeNotifyIndexes_.add(hashIndex);
}

bool HashTracker::isDiscarded(int64_t hashIndex) const {
    platform::Synchronized sync(monitor_);
    return discarded_.contains(hashIndex);
}

bool HashTracker::isReadable(int64_t hashIndex) const {
    platform::Synchronized sync(monitor_);
    return written_.contains(hashIndex) && !discarded_.contains(hashIndex);
}

bool HashTracker::isVerified(int64_t hashIndex) const {
    platform::Synchronized sync(monitor_);
    return verified_.contains(hashIndex);
}

bool HashTracker::isWritten(int64_t hashIndex) const {
    platform::Synchronized sync(monitor_);
    return written_.contains(hashIndex);
}

void HashTracker::setDiscarded(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    discarded_.add(hashIndex);
}

void HashTracker::setDiscarded(int64_t hashIndex, int64_t other) {
    platform::Synchronized sync(monitor_);
    discarded_.add(hashIndex);
    discarded_.add(other);
}

void HashTracker::setVerified(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    verified_.add(hashIndex);
    // Threads waiting for different nodes share the one monitor, so all are woken; those whose
    // node is still missing go back to sleep in waitUntil.
    if (verifyNotifyIndexes_.contains(hashIndex)) {
        verifyNotifyIndexes_.remove(hashIndex);
        monitor_.notifyAll();
    }
}

void HashTracker::setWritten(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    written_.add(hashIndex);
    // A node written again is back in memory; left in the discarded set it would stay unreadable.
    discarded_.remove(hashIndex);
    if (writeNotifyIndexes_.contains(hashIndex)) {
        writeNotifyIndexes_.remove(hashIndex);
        monitor_.notifyAll();
    }
}

void HashTracker::untrack(int64_t hashIndex) {
    platform::Synchronized sync(monitor_);
    read_.remove(hashIndex);
    written_.remove(hashIndex);
    verified_.remove(hashIndex);
    discarded_.remove(hashIndex);
}

bool HashTracker::isWrittenThrough(int64_t from, int64_t to) const {
    platform::Synchronized sync(monitor_);
    return written_.containsAll(from, to);
}

// The registrations and the closed flag are kept, so a thread already waiting is still woken when
// its node is written later.
void HashTracker::clear() {
    platform::Synchronized sync(monitor_);
    read_.clear();
    written_.clear();
    verified_.clear();
    discarded_.clear();
}

void HashTracker::waitUntilWritten(int64_t hashIndex, int32_t mode) {
    platform::Synchronized sync(monitor_);
    // Registered under the same hold of the monitor as the first test in waitUntil, so a
    // setWritten on another thread cannot slip in between without a wake-up.
    writeNotifyIndexes_.add(hashIndex);
    waitUntil(written_, hashIndex, "written", mode);
}

void HashTracker::waitUntilVerified(int64_t hashIndex, int32_t mode) {
    platform::Synchronized sync(monitor_);
    verifyNotifyIndexes_.add(hashIndex);
    waitUntil(verified_, hashIndex, "verified", mode);
}

// The set comes by reference, so each pass of the loop sees the nodes that were added while the
// thread slept.
void HashTracker::waitUntil(const HashIndexSet& set, int64_t hashIndex, const char* word, int32_t mode) {
    while (!set.contains(hashIndex) && !closed_) {
        LOG4CXX_DEBUG(logger(), "Waiting for hashIndex=" << hashIndex << " to be " << word << " in "
                                                         << ThexConstants::getModeString(mode) << " mode ");
        try {
            // An interval of 0 or less becomes 1 ms; the default of 11000 passes unchanged.
            monitor_.wait(std::max<int64_t>(retestInterval_.count(), 1));
        } catch (const platform::InterruptedException&) {
            // The wait ends quietly, but the interrupt stays visible to the
            // thread's owner, who interrupted it to stop it.
            platform::ThreadState::current()->interrupt();
            return;
        }
    }
}

void HashTracker::close() {
    platform::Synchronized sync(monitor_);
    // The flag stays set, so a later wait does not even enter its loop.
    closed_ = true;
    monitor_.notifyAll();
}

bool HashTracker::isClosed() const {
    platform::Synchronized sync(monitor_);
    return closed_;
}

util::RangeSet HashTracker::getWritten() const {
    platform::Synchronized sync(monitor_);
    return written_.toRangeSet();
}

util::RangeSet HashTracker::getDiscarded() const {
    platform::Synchronized sync(monitor_);
    return discarded_.toRangeSet();
}

util::RangeSet HashTracker::getVerified() const {
    platform::Synchronized sync(monitor_);
    return verified_.toRangeSet();
}

util::RangeSet HashTracker::getWriteNotifyIndexes() const {
    platform::Synchronized sync(monitor_);
    return writeNotifyIndexes_;
}

std::string HashTracker::toString() const {
    platform::Synchronized sync(monitor_);
    return "written=[" + written_.toRangeSet().toString() + "],discarded=[" + discarded_.toRangeSet().toString() +
           "]";
}

}  // namespace thex
