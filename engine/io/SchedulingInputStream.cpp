#include "io/SchedulingInputStream.h"

#include "platform/Exception.h"

#include <algorithm>
#include <limits>

namespace io {

namespace {
// A skip may claim more than was really there (a file stream skips blindly);
// the position saturates instead of overflowing.
int64_t advance(int64_t pos, int64_t n) {
    return pos > std::numeric_limits<int64_t>::max() - n ? std::numeric_limits<int64_t>::max() : pos + n;
}
}  // namespace

SchedulingInputStream::SchedulingInputStream(std::shared_ptr<platform::InputStream> in,
                                             std::shared_ptr<ByteSchedulable> bs)
    : BetterFilterInputStream(std::move(in)), bs_(std::move(bs)) {
    if (!bs_) throw platform::NullPointerException("bs");
}

int32_t SchedulingInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    if (len > 0) {
        // The last position saturates rather than overflow near the top.
        int64_t last = pos_ > std::numeric_limits<int64_t>::max() - (len - 1)
                           ? std::numeric_limits<int64_t>::max()
                           : pos_ + (len - 1);
        if (!uniqueScheduled_.contains(pos_, last)) schedule(util::Range(pos_, last));
    }
    int32_t n = in_->read(b, off, len);
    if (n > 0) pos_ = advance(pos_, n);
    return n;
}

int64_t SchedulingInputStream::skip(int64_t n) {
    int64_t skipped = in_->skip(n);
    if (skipped > 0) pos_ = advance(pos_, skipped);
    return skipped;
}

void SchedulingInputStream::schedule(const util::Range& range) {
    uniqueScheduled_.add(range);
    bs_->schedule(range);
}

void SchedulingInputStream::schedule(const std::vector<util::Range>& ranges) {
    for (const util::Range& range : ranges) schedule(range);
}

void SchedulingInputStream::schedule(const util::RangeSet& ranges) {
    // A copy: scheduling through a set that is our own record would change it
    // under the iteration.
    util::RangeSet copy = ranges.clone();
    for (const util::Range& range : copy) schedule(range);
}

}  // namespace io
