/*
 * Keeps the positions still open for writing in unwritten_ and cuts each request down to them.
 * commit() removes a range there before passing it on.
 */
#include "io/WriteOnceRaf.h"

namespace io {

WriteOnceRaf::WriteOnceRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> committed)
    : WriteCommitRaf(std::move(raf), committed), unwritten_(util::Range(true, true)) {
    if (committed) {
        IoLockGuard g(*this);
        unwritten_.remove(*committed);
    }
}

void WriteOnceRaf::commit(const util::Range& range) {
    IoLockGuard g(*this);
    unwritten_.remove(range);
    CommitRaf::commit(range);
}

void WriteOnceRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    if (len == 0) {
        CommitRaf::seekAndWrite(pos, b, off, 0);
        return;
    }
    const util::RangeSet toWrite = util::RangeSet(requestRange(pos, len)).intersect(unwritten_);
    // toWrite is a separate set, so commit() can shrink unwritten_ during the loop. Writing 10
    // bytes at 100 with 103-105 already written stores 100-102 from off and 106-109 from off + 6.
    for (const util::Range& run : toWrite) {
        CommitRaf::seekAndWrite(run.getMin(), b, off + static_cast<int32_t>(run.getMin() - pos),
                                static_cast<int32_t>(run.getMax() - run.getMin() + 1));
        commit(run);
    }
}

}  // namespace io
