/*
 * Walks the tree nodes that cover a byte range and settles each by comparing its calculated hash
 * with its received one. The public compare turns the range into a set of pending level indexes,
 * sleeps on the calculated tree's tracker until some are readable, and passes those one at a time
 * to the second compare. That one removes a matching index from the set and leaves a failing one
 * in it, so the outer loop ends when the set is empty or something is closed. Two monitors are
 * involved: the comparator's own guards the closed flag and the content callback, and the
 * tracker's guards the waiting; the own one may be taken inside the tracker's, not the other way
 * round.
 */
#include "thex/ThexFileComparator.h"

#include "thex/HashTreeBuilder.h"
#include "thex/ThexUtil.h"
#include "util/Base32.h"
#include "util/Util.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"

#include <algorithm>

namespace thex {

namespace {
constexpr const char* CLASS_NAME = "com.ravazivadazizod.thex.ThexFileComparator";
}  // namespace

ThexFileComparator::ThexFileComparator(std::shared_ptr<ThexFile> calculated, std::shared_ptr<ThexFile> received,
                                       std::shared_ptr<HashCompareCallback> callback,
                                       std::chrono::milliseconds waitPeriod)
    : calculated_(std::move(calculated)),
      received_(std::move(received)),
      callback_(std::move(callback)),
      params_(received_->getParams()),
      calculatedParams_(calculated_->getParams()),
      maxLevel_(std::min(calculatedParams_.getTreeDepth(), params_.getTreeDepth()) - 1),
      recBuf_(static_cast<size_t>(params_.getDigestSize())),
      calcBuf_(static_cast<size_t>(params_.getDigestSize())),
      waitPeriod_(waitPeriod),
      log_(platform::Logging::getLogger(CLASS_NAME)),
      digestLog_(platform::Logging::getLogger(util::Util::getNestedLogName(CLASS_NAME, "digest"))) {
    // Hashes are comparable only if both trees cut the content into equal segments and use digests
    // of one length. The two buffers above are sized from the received tree alone, so this check
    // also makes them fit the calculated hashes.
    if (calculatedParams_.getDigestSize() != params_.getDigestSize() ||
        calculatedParams_.getSegmentSize() != params_.getSegmentSize())
        throw platform::IllegalArgumentException("Thex file parameters are not equivalent");
    // Received levels are the ones compared; each pairs by span with a
    // calculated level, which exists for every received level.
    maxLevel_ = params_.getTreeDepth() - 1;
}

// A running compare works on the copy it took at its start, so a new callback takes effect with
// the next call.
void ThexFileComparator::setContentReady(ContentReady ready) {
    platform::Synchronized s(monitor_);
    contentReady_ = std::move(ready);
}

bool ThexFileComparator::isClosed() const {
    platform::Synchronized s(monitor_);
    return closed_;
}

void ThexFileComparator::close() {
    {
        // This lock must be released before the tracker's monitor is taken below. A waiting
        // compare holds the tracker's monitor while it calls isClosed, so nesting them here in the
        // opposite order could deadlock.
        platform::Synchronized s(monitor_);
        closed_ = true;
    }
    // A comparison waiting for calculated nodes ends now, not after its period.
    if (const auto builder = calculated_->getBuilder()) {
        platform::Synchronized s(builder->getTracker()->getMonitor());
        builder->getTracker()->getMonitor().notifyAll();
    }
}

// Blocks the calling thread. The steps run in a fixed order: settle the level, widen the range to
// whole nodes, list their indexes, then alternate between waiting and comparing.
void ThexFileComparator::compare(const util::Range& range, int32_t level, bool /*flag*/) {
    if (!callback_) throw platform::NullPointerException("Must provide an instance of HashCompareCallback");
    if (!calculated_->isInitialized()) throw platform::IllegalStateException("Calculated thex file is not initialized");
    if (!received_->isInitialized()) throw platform::IllegalStateException("Received thex file is not initialized");

    int32_t l = std::min(level, maxLevel_);
    if (l < 0) throw platform::IllegalArgumentException("Level " + std::to_string(l) + " does not exist");
    // The calculated tree keeps no node below its kept level. For a standard
    // tree of a power-of-two leaf count the received level that spans the
    // comparison unit may be level 0, which no level number of the caller
    // names; compare there rather than wait for nodes that never exist.
    const int32_t calcKept = calculatedParams_.getLevelForSegmentSize(calculated_->getStartSegmentSize());
    // Levels are numbered from the root, so equal spans sit at different numbers when the depths
    // differ. With a calculated depth of 11, a received depth of 10 and a kept level of 3, the
    // received level is 3 - (11 - 10) = 2.
    const int32_t receivedKept = calcKept - (calculatedParams_.getTreeDepth() - params_.getTreeDepth());
    if (receivedKept >= 0 && l > receivedKept) {
        LOG4CXX_DEBUG(log_, "Comparing level " << receivedKept << " instead of " << l
                                               << ": the calculated tree keeps no finer nodes");
        l = receivedKept;
    }
    // The pairing must follow the lowering above, since it depends on the final value of l.
    const int32_t calcLevel = params_.getPairedLevel(l, calculatedParams_);
    const int64_t span = params_.getSegmentSize(l);
    const util::Range covering = ThexUtil::alignRange(range, span, params_.getFileSize() - 1);
    // Cutting at the end of the file can leave less than was asked for: 0 to 2999 in a file of
    // 2500 bytes becomes 0 to 2499, which is refused.
    if (covering.size() < range.size()) throw platform::IllegalStateException("Invalid verification range covering");
    if (!(covering == range))
        LOG4CXX_DEBUG(log_, "Extended compare range " << range.toString() << " to covering " << covering.toString());

    const int64_t first = params_.getLevelIndex(l, covering.getMin());
    // Rounds up so that a short last node counts. With a span of 1024 and a file of 2500 bytes,
    // the range 1500 to 2499 widens to 1024 to 2499, which is 1476 bytes and gives 2 nodes,
    // indexes 1 and 2.
    const int64_t count = (covering.size() + span - 1) / span;
    util::RangeSet pending;
    if (count > 0) pending.add(first, first + count - 1);
    if (pending.isEmpty()) {
        LOG4CXX_DEBUG(log_, "No indexes need to be read for covering " << covering.toString());
        return;
    }

    const std::shared_ptr<HashTreeBuilder> calcBuilder = calculated_->getBuilder();
    if (!calcBuilder) throw platform::IllegalStateException("Calculated thex file is not initialized");
    HashTracker& tracker = *calcBuilder->getTracker();
    // The tracker numbers the hashes of all levels in one sequence, so a node is addressed as the
    // start of its level plus j. The same j serves both trees because paired levels have equal
    // spans.
    const int64_t calcStart = calculatedParams_.getLevelOffsets()[static_cast<size_t>(calcLevel)];

    ContentReady contentReady;
    {
        platform::Synchronized s(monitor_);
        // Copied under the lock so that it can be called later without holding it.
        contentReady = contentReady_;
    }
    while (!pending.isEmpty()) {
        std::vector<int64_t> ready;
        bool waitedOut = false;
        {
            // The monitor stays held from registering the indexes through the readability test to
            // the wait, so a notification sent under it cannot slip in between and be missed.
            // Registration is repeated on each outer pass because failed nodes have to be waited
            // for again.
            platform::Synchronized s(tracker.getMonitor());
            for (const util::Range& r : pending)
                for (int64_t j = r.getMin(); j <= r.getMax(); ++j) tracker.addWriteNotifyIndex(calcStart + j);
            for (;;) {
                for (const util::Range& r : pending)
                    for (int64_t j = r.getMin(); j <= r.getMax(); ++j)
                        if (tracker.isReadable(calcStart + j)) ready.push_back(j);
                if (!ready.empty() || isClosed() || tracker.isClosed()) break;
                // Each wait gets a fresh period, so a wake-up that brings none of the pending
                // nodes starts the count again.
                const auto deadline = platform::Deadline::after(waitPeriod_);
                tracker.getMonitor().waitUntil(deadline);
                if (isClosed()) break;
                // A whole period without the node: look at the content
                // (outside the tracker's monitor, which content writes take
                // after the content file's lock).
                if (contentReady && std::chrono::steady_clock::now() >= deadline) {
                    waitedOut = true;
                    break;
                }
            }
        }
        if (isClosed()) return;
        if (waitedOut && ready.empty()) {
            for (const util::Range& r : pending) {
                for (int64_t j = r.getMin(); j <= r.getMax(); ++j) {
                    const util::Range content(j * span, std::min((j + 1) * span, params_.getFileSize()) - 1);
                    // The monitor was released, so a node may have been written meanwhile; such a
                    // node is left for the next pass, which finds it readable.
                    if (!tracker.isReadable(calcStart + j) && contentReady(content)) {
                        LOG4CXX_DEBUG(log_, "Computing node " << j << " from the content of " << content.toString());
                        ready.push_back(j);
                    }
                }
            }
            // No pending node has its content complete, so go back to waiting.
            if (ready.empty()) continue;
        }
        // With the comparator still open, this point is reached without nodes only when the
        // tracker was closed. Nothing more will arrive, and the call ends quietly with indexes
        // still pending.
        if (ready.empty()) return;
        // The loop runs over a separate list because the call removes matched indexes from
        // pending.
        for (int64_t j : ready) {
            compare(l, j, range, pending);
            if (isClosed()) return;
        }
    }
}

// Both hashes are read into member buffers, so one comparator can serve only one comparison at a
// time. A return before the verdict leaves j pending.
void ThexFileComparator::compare(int32_t l, int64_t j, const util::Range& range, util::RangeSet& pending) {
    if (params_.getFileSize() == 0) return;
    const int32_t calcLevel = params_.getPairedLevel(l, calculatedParams_);
    const int64_t span = params_.getSegmentSize(l);
    const util::Range node(j * span, std::min((j + 1) * span - 1, params_.getFileSize() - 1));
    // The hashes cover the whole node even when fewer bytes are reported. For a request of 1500 to
    // 2499 with a span of 1024, node 1 holds 1024 to 2047 but is reported as 1500 to 2047.
    util::Range reported = node;
    if (node.getMin() < range.getMin()) {
        reported = util::Range(range.getMin(), node.getMax());
    } else if (node.getMax() > range.getMax()) {
        reported = util::Range(node.getMin(), range.getMax());
    }
    if (log_->isDebugEnabled()) {
        LOG4CXX_DEBUG(log_, "Comparing range " << node.toString()
                                               << (reported == node ? std::string() : " (" + reported.toString() + ")"));
    }

    LOG4CXX_DEBUG(log_, "Reading calculated hash level=" << calcLevel << ",levelIndex=" << j);
    try {
        // A false result is not a mismatch: no callback is made, and the outer loop tries the node
        // again unless closed.
        if (!calculated_->read(calcBuf_, 0, calcLevel, j) || isClosed()) return;
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(log_, "Could not read from calculated thex file: " << platform::describe(e));
        throw;
    }
    LOG4CXX_DEBUG(log_, "Read calculated hash level=" << calcLevel << ",levelIndex=" << j
                                                      << (digestLog_->isDebugEnabled() ? ",digest=" + util::Base32::encode(calcBuf_) : ""));
    LOG4CXX_DEBUG(log_, "Reading received hash level=" << l << ",levelIndex=" << j);
    try {
        if (!received_->read(recBuf_, 0, l, j) || isClosed()) return;
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(log_, "Could not read from received thex file: " << platform::describe(e));
        throw;
    }
    LOG4CXX_DEBUG(log_, "Read received hash level=" << l << ",levelIndex=" << j
                                                    << (digestLog_->isDebugEnabled() ? ",digest=" + util::Base32::encode(recBuf_) : ""));
    if (isClosed()) return;

    bool equal = true;
    for (size_t i = recBuf_.size(); i-- > 0;) {
        if (recBuf_[i] != calcBuf_[i]) {
            equal = false;
            break;
        }
    }
    if (equal) {
        callback_->hashCompareSuccess(reported);
        pending.remove(j, j);
        if (const auto recBuilder = received_->getBuilder()) {
            // The index comes from the received tree's own parameters, as its numbering can differ
            // from the calculated one used for waiting.
            const int64_t h = params_.getHashIndex(l, j);
            if (HashIndexedBuffer* buf = recBuilder->getIndexedBuffer()) {
                // A matched hash is not read again by this call, so its buffer slot can be given
                // back. A hash that has no slot needs nothing.
                if (const auto slot = buf->findIndex(h)) {
                    recBuilder->getTracker()->setDiscarded(h);
                    LOG4CXX_DEBUG(log_, "Freeing index " << slot->getIndex());
                    slot->free();
                }
            }
        }
        return;
    }
    // The node must be erased before the callback hears of the failure and before the outer loop
    // looks again. Otherwise the stale hash would still be readable and would fail again at once,
    // without new content.
    if (const auto calcBuilder = calculated_->getBuilder()) calcBuilder->unwrite(calcLevel, j);
    callback_->hashCompareFailure(reported);
}

}  // namespace thex
