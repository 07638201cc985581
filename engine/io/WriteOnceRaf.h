#pragma once
// A committed-bytes file in which each byte is written once: a write stores
// only the bytes not yet written (or committed) and commits them; the rest of
// the request is skipped without an error.

#include "io/WriteCommitRaf.h"
#include "util/RangeSet.h"

namespace io {

class WriteOnceRaf : public WriteCommitRaf {
public:
    // Every position counts as unwritten except those of committed.
    explicit WriteOnceRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> committed = nullptr);

    using CommitRaf::commit;
    // Also takes the range out of the unwritten bytes.
    void commit(const util::Range& range) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;

protected:
    // For subclasses that re-open written bytes; hold the io lock.
    util::RangeSet& unwrittenSet() { return unwritten_; }

private:
    util::RangeSet unwritten_;
};

}  // namespace io
