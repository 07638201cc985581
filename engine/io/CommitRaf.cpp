#include "io/CommitRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

namespace io {

namespace {


}  // namespace

// A set passed in is shared with the caller, not copied; aliased_ remembers that for
// setCommittedBytes.
CommitRaf::CommitRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> committed)
    : FilterRaf(std::move(raf)), aliased_(committed != nullptr),
      committed_(committed ? std::move(committed) : std::make_shared<util::RangeSet>()) {}

util::Range CommitRaf::requestRange(int64_t pos, int32_t len) {
    if (len < 0) throw platform::IllegalArgumentException("min cannot be greater than max");
    // Ranges include their last byte: pos 100 with len 50 gives 100 to 149. Callers skip len 0,
    // for which the span would be -1.
    const int64_t span = static_cast<int64_t>(len) - 1;
    return util::Range(pos, pos > INT64_MAX - span ? INT64_MAX : pos + span);
}

// Returns the lowest committed part of min to max, clipped to it. With 0 to 99 and 200 to 299
// committed, asking for 50 to 250 gives 50 to 99. The early break relies on the set iterating in
// ascending order.
std::optional<util::Range> CommitRaf::firstCommittedRun(int64_t min, int64_t max) const {
    for (const util::Range& r : *committed_) {
        if (r.getMax() < min) continue;
        if (r.getMin() > max) break;
        return util::Range(std::max(r.getMin(), min), std::min(r.getMax(), max));
    }
    return std::nullopt;
}

void CommitRaf::notifyWaiters() {
    IoLockGuard g(*this);
    g.monitor().notifyAll();
}

void CommitRaf::checkException() const {
    if (e_) throw platform::IOException(message_, e_);
}

void CommitRaf::commit(const util::Range& range) {
    IoLockGuard g(*this);
    committed_->add(range);
    g.monitor().notifyAll();
}

void CommitRaf::commit(const util::RangeSet& set) {
    IoLockGuard g(*this);
    // A copy: the set may be the committed set itself.
    const util::RangeSet ranges = set.clone();
    // Each call takes the io lock again, so the monitor has to be reentrant.
    for (const util::Range& r : ranges) commit(r);
}

void CommitRaf::setCommittedBytes(std::shared_ptr<util::RangeSet> set) {
    if (!set) throw platform::NullPointerException("set");
    IoLockGuard g(*this);
    if (set == committed_) return;
    // A set already shared with its supplier must stay in place, so it takes in the new ranges and
    // the passed set is not kept.
    if (aliased_) {
        committed_->add(*set);
    } else {
        committed_ = std::move(set);
        aliased_ = true;
    }
    g.monitor().notifyAll();
}

bool CommitRaf::isCommitted(const util::RangeSet& set) {
    IoLockGuard g(*this);
    util::RangeSet rest = set.clone();
    // What is left after the subtraction is uncommitted. With 0 to 99 committed, asking for 50 to
    // 120 leaves 100 to 120, so the answer is false; an empty set counts as committed.
    rest.remove(*committed_);
    return rest.isEmpty();
}

bool CommitRaf::isCommitted(const util::Range& range) { return isCommitted(util::RangeSet(range)); }

util::RangeSet CommitRaf::getCommittedBytes() {
    IoLockGuard g(*this);
    // A copy, so the caller can use it without the io lock.
    return committed_->clone();
}

void CommitRaf::setException(std::exception_ptr e) {
    if (!e) throw platform::NullPointerException("e");
    IoLockGuard g(*this);
    message_ = platform::whatOf(e);
    e_ = std::move(e);
    // Waiting readers wake, find e_ set and throw it.
    g.monitor().notifyAll();
}

void CommitRaf::setReadOnly() {
    IoLockGuard g(*this);
    // Waiters wake also when the link fails: they re-check and decide.
    try {
        FilterRaf::setReadOnly();
    } catch (...) {
        g.monitor().notifyAll();
        throw;
    }
    g.monitor().notifyAll();
}

void CommitRaf::close() {
    IoLockGuard g(*this);
    try {
        link()->close();
    } catch (...) {
        // Waiters test the link's isClosed themselves, so they must wake even if closing threw.
        g.monitor().notifyAll();
        throw;
    }
    g.monitor().notifyAll();
}

void CommitRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    checkException();
    std::optional<util::Range> range;
    if (len != 0) {
        range = requestRange(pos, len);
        // Reads of committed bytes run without the io lock and rely on this refusal. One committed
        // byte in the range rejects the whole write.
        if (firstCommittedRun(range->getMin(), range->getMax()))
            throw platform::IOException("Illegal write attempt.  Parts of range already committed. :" +
                                        range->toString());
    }
    link()->seekAndWrite(pos, b, off, len);
    // Runs only after the link took the bytes, so a failed write delivers nothing to waiting
    // readers.
    if (range) fillBlockedBuffers(pos, b + off, *range);
}

void CommitRaf::fillBlockedBuffers(int64_t pos, const uint8_t* src, const util::Range& written) {
    for (const auto& [key, read] : buffers_) {
        const int64_t lo = std::max(written.getMin(), read->range.getMin());
        const int64_t hi = std::min(written.getMax(), read->range.getMax());
        if (lo > hi) continue;
        // Offsets count from each range's start. A reader waiting for 100 to 199 and a write of
        // 150 to 249 overlap in 150 to 199: 50 bytes go to offset 50 of its destination. The
        // waited range lies within the request, so the copy stays inside the reader's array.
        std::memcpy(read->buffer.b + read->buffer.off + (lo - read->range.getMin()), src + (lo - pos),
                    static_cast<size_t>(hi - lo + 1));
        read->filled.add(lo, hi);
    }
}

int32_t CommitRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    std::shared_ptr<Raf> below;
    int32_t committedLength;
    {
        IoLockGuard g(*this);
        std::optional<util::Range> request;
        std::optional<BlockedRead> blocked;
        uint64_t key = 0;
        bool closed;
        for (;;) {
            closed = link()->isClosed();
            // These cases leave below empty, which the code after the loop uses to tell them from
            // a successful wait.
            if (closed || e_ || len == 0) break;
            if (!request) {
                request = requestRange(pos, len);
                key = nextKey_++;
            }
            const std::optional<util::Range> run = firstCommittedRun(request->getMin(), request->getMax());
            if (run && run->getMin() == pos) {
                if (blocked && blocked->filled.contains(pos)) {
                    // Delivered by a writer while we waited: the bytes are in
                    // the caller's array already.
                    const std::optional<util::Range> filledRun = [&]() -> std::optional<util::Range> {
                        for (const util::Range& r : blocked->filled)
                            if (r.getMin() <= pos && pos <= r.getMax()) return r;
                        return std::nullopt;
                    }();
                    // Only bytes both delivered and committed count. With pos 0, 0 to 49 delivered
                    // and 0 to 79 committed, this returns 50.
                    return static_cast<int32_t>(std::min(filledRun->getMax(), run->getMax()) - pos + 1);
                }
                below = link();
                committedLength = static_cast<int32_t>(run->getMax() - pos + 1);
                break;
            }
            // Wait only for the bytes before the first committed run.
            const util::Range waitFor = run ? util::Range(pos, run->getMin() - 1) : *request;
            if (blocked) {
                // Only the range is replaced; bytes delivered during earlier waits stay recorded
                // in filled.
                blocked->range = waitFor;
            } else {
                // The array's real length is unknown here, so off + len stands for it. A negative
                // off gives 0 and makes Buffer throw.
                const int64_t arrayLength = off >= 0 ? static_cast<int64_t>(off) + len : 0;
                blocked.emplace(waitFor, BlockedRead::Buffer(b, arrayLength, off, len));
            }
            // Points at a local of this call, so the entry has to be erased on every way out of
            // the wait.
            buffers_[key] = &*blocked;
            try {
                g.monitor().wait();
            } catch (const platform::InterruptedException& e) {
                buffers_.erase(key);
                throw platform::InterruptedIOException(e.what());
            } catch (...) {
                buffers_.erase(key);
                throw;
            }
            // The lock is held again here, so no write can slip in between this and the next
            // registration.
            buffers_.erase(key);
        }
        if (!below) {
            // A stored exception wins over the closed state, and both win over the 0 of an empty
            // read.
            checkException();
            if (closed) throw platform::IOException("RAF closed");
            return 0;
        }
    }
    // Committed bytes never change, so they are read without the io lock:
    // readers of one file do not take turns, and a writer is not held up by
    // a reader's disk read.
    try {
        // committedLength ends at the committed run, so bytes still being written are not read.
        return below->seekAndReadCommitted(pos, b, off, committedLength);
    } catch (const platform::IOException&) {
        // A close that came in between fails the read as it would have
        // failed before it.
        IoLockGuard g(*this);
        if (link()->isClosed()) throw platform::IOException("RAF closed");
        throw;
    }
}

Raf::HeldDescriptor CommitRaf::committedFile(int64_t pos, int64_t len) {
    std::shared_ptr<Raf> below;
    {
        IoLockGuard g(*this);
        if (pos < 0 || len <= 0 || len - 1 > std::numeric_limits<int64_t>::max() - pos) return {};
        if (e_ || !committedSet().contains(pos, pos + len - 1)) return {};
        below = link();
    }
    // Whether the chain is closed is decided at its bottom: a closed file
    // has no descriptor to name, and the members between pass the question
    // down or name nothing. Asking each member's isClosed() here as well
    // would walk the whole chain under its locks once per member.
    return below->committedFile(pos, len);
}

int32_t CommitRaf::getBlockedReadCount() {
    IoLockGuard g(*this);
    return static_cast<int32_t>(buffers_.size());
}

void CommitRaf::seekAndReadFully(int64_t, uint8_t*, int32_t, int32_t) {
    throw platform::IOException("Unsupported operation");
}

}  // namespace io
