#pragma once
// The write-once layer of a shared cache file: a write stores only the bytes
// that have not been committed through this layer and drops the rest
// without an error, so that a second source delivering bytes already
// committed cannot overwrite them.
//
// Bytes that leave the shared committed set again (a repair takes corrupt
// bytes back) become writable here again, so that their repair reaches the
// disk. Bytes committed before the chain was built are not this layer's
// business: a write over them reaches the layer below, which refuses it.

#include "durovoveziz/FilterCommitRaf.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <memory>

namespace durovoveziz {

class WriteOnceCommitRaf : public FilterCommitRaf {
public:
    WriteOnceCommitRaf(std::shared_ptr<io::CommitRaf> raf, std::shared_ptr<util::RangeSet> committed);

    using FilterCommitRaf::commit;

    // platform::IllegalArgumentException "min cannot be greater than max"
    // for a range that overflows.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void commit(const util::Range& range) override;

    // A copy of the positions still writable through this layer.
    util::RangeSet getUnwritten();

private:
    // The writable positions; holds the io lock.
    util::RangeSet writable();

    util::RangeSet unwritten_;
};

}  // namespace durovoveziz
