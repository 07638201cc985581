/*
 * Filters writes down to the positions still open and passes those to the inner file. Commits
 * shrink the layer's own set, and each non-empty write combines that set with the shared committed
 * one under the io lock.
 */
#include "durovoveziz/WriteOnceCommitRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "util/Range.h"

#include <climits>
#include <utility>
#include <vector>

namespace durovoveziz {

WriteOnceCommitRaf::WriteOnceCommitRaf(std::shared_ptr<io::CommitRaf> raf, std::shared_ptr<util::RangeSet> committed)
    : FilterCommitRaf(std::move(raf), std::move(committed)), unwritten_(util::RangeSet().complement()) {}

util::RangeSet WriteOnceCommitRaf::writable() {
    util::RangeSet result = unwritten_.clone();
    // With 0-99 committed here and 40-49 since taken out of the shared set, 40-49 join the
    // positions outside 0-99.
    result.add(committedSet().complement());
    return result;
}

util::RangeSet WriteOnceCommitRaf::getUnwritten() {
    IoLockGuard g(*this);
    return writable();
}

void WriteOnceCommitRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    // An empty write has no range, as its end would lie before its start.
    if (len == 0) {
        inner()->seekAndWrite(pos, b, off, len);
        return;
    }
    if (len < 0 || pos > INT64_MAX - (static_cast<int64_t>(len) - 1))
        throw platform::IllegalArgumentException("min cannot be greater than max");
    const util::Range request(pos, pos + len - 1);
    util::RangeSet open = writable();
    if (open.contains(request.getMin(), request.getMax())) {
        inner()->seekAndWrite(pos, b, off, len);
        return;
    }
    // For a write of 0-99 with 0-49 closed, only 50-99 remains, taken from b at off + 50.
    util::RangeSet parts(request);
    parts.remove(open.complement());
    const std::vector<util::Range> ranges(parts.begin(), parts.end());
    for (const util::Range& r : ranges)
        inner()->seekAndWrite(r.getMin(), b, static_cast<int32_t>(off + (r.getMin() - pos)),
                              static_cast<int32_t>(r.size()));
}

void WriteOnceCommitRaf::commit(const util::Range& range) {
    IoLockGuard g(*this);
    unwritten_.remove(range);
    FilterCommitRaf::commit(range);
}

}  // namespace durovoveziz
