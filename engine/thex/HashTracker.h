#pragma once
// Which nodes of one tree have been written, verified against their parents
// and dropped from memory, and waits until a node reaches one of those
// states. All sets hold global node indexes; the tracker's monitor guards them
// and is the condition readers wait on.

#include "thex/HashIndexSet.h"
#include "util/RangeSet.h"

#include "platform/Monitor.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace thex {

class HashTracker {
public:
    static constexpr std::chrono::milliseconds DEFAULT_RETEST_INTERVAL{11000};

    // A waiter re-tests its node at least once per retest interval, even
    // without a wake-up.
    explicit HashTracker(std::chrono::milliseconds retestInterval = DEFAULT_RETEST_INTERVAL);

    void addVerifyNotifyIndex(int64_t hashIndex);
    void addWriteNotifyIndex(int64_t hashIndex);
    bool isDiscarded(int64_t hashIndex) const;
    // Written and not discarded: the node is in memory.
    bool isReadable(int64_t hashIndex) const;
    bool isVerified(int64_t hashIndex) const;
    bool isWritten(int64_t hashIndex) const;
    void setDiscarded(int64_t hashIndex);
    // Two nodes at once (a combined pair).
    void setDiscarded(int64_t hashIndex, int64_t other);
    // Also wakes the readers when one waits for this node.
    void setVerified(int64_t hashIndex);
    // Also takes the node out of the discarded set and wakes the readers when
    // one waits for it.
    void setWritten(int64_t hashIndex);
    // Forgets the node in every state set (its subtree is being erased).
    void untrack(int64_t hashIndex);
    // Every node of [from, to] is written.
    bool isWrittenThrough(int64_t from, int64_t to) const;
    // Forgets every node.
    void clear();

    // Wait until the node is written / verified, or the waiting thread is
    // interrupted, or the tracker is closed; both end the wait quietly.
    // mode only names the tree in the log line.
    void waitUntilWritten(int64_t hashIndex, int32_t mode);
    void waitUntilVerified(int64_t hashIndex, int32_t mode);

    // Ends every wait, now and later: the tree is gone.
    void close();
    bool isClosed() const;

    // Copies of the sets, for tests and diagnostics.
    util::RangeSet getWritten() const;
    util::RangeSet getDiscarded() const;
    util::RangeSet getVerified() const;
    // Nodes readers wait to see written: a registered reader is waiting.
    util::RangeSet getWriteNotifyIndexes() const;

    // The tracker's monitor, for callers that combine several operations or
    // wait on it themselves.
    platform::Monitor& getMonitor() const { return monitor_; }

    // "written=[" + written + "],discarded=[" + discarded + "]"
    std::string toString() const;

private:
    void waitUntil(const HashIndexSet& set, int64_t hashIndex, const char* word, int32_t mode);

    std::chrono::milliseconds retestInterval_;
    // Nodes come in any order; these sets stay constant time per node.
    HashIndexSet read_;
    HashIndexSet written_;
    HashIndexSet verified_;
    HashIndexSet discarded_;
    util::RangeSet writeNotifyIndexes_;
    util::RangeSet verifyNotifyIndexes_;
    bool closed_ = false;
    mutable platform::Monitor monitor_;
};

}  // namespace thex
