#pragma once
// A write-once file in which only a given set of bytes can be written: every
// other byte counts as written and committed from the start, so writes there
// are skipped and reads there never wait.

#include "io/WriteOnceRaf.h"
#include "util/Range.h"
#include "util/RangeSet.h"

namespace io {

class ConstrainedRaf : public WriteOnceRaf {
public:
    // written: bytes already written and committed (none: no bytes);
    // writable: the only bytes that may still be written.
    ConstrainedRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> written,
                   const util::RangeSet& writable);

    // Commits the bytes of the set that are not committed yet, range by range
    // in ascending order, and wakes readers.
    void commitAll(const util::RangeSet& set);
    void commitAll(const util::Range& range);
};

}  // namespace io
