/*
 * Seeds the write-once base with the complement of the writable set as committed, then commits
 * later ranges only where the committed set still lacks them, holding the io lock throughout each
 * operation.
 */
#include "io/ConstrainedRaf.h"

namespace io {

ConstrainedRaf::ConstrainedRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> written,
                               const util::RangeSet& writable)
    : WriteOnceRaf(std::move(raf), std::move(written)) {
    IoLockGuard g(*this);
    for (const util::Range& r : writable.complement()) WriteOnceRaf::commit(r);
}

void ConstrainedRaf::commitAll(const util::RangeSet& set) {
    IoLockGuard g(*this);
    // Work on a copy, since remove would otherwise alter the caller's set.
    util::RangeSet toCommit = set.clone();
    toCommit.remove(committedSet());
    for (const util::Range& r : toCommit) WriteOnceRaf::commit(r);
}

void ConstrainedRaf::commitAll(const util::Range& range) { commitAll(util::RangeSet(range)); }

}  // namespace io
