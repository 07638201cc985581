#pragma once
// A committed-bytes file over another committed-bytes file that shares its
// committed set: reads, writes and the rest go to the inner file unchanged
// (its commit wait and privileged readers included); a commit is recorded in
// the shared set, wakes this chain's waiters, and then goes down to the
// inner file. The layers of a cache file's shared chain are built from it.
//
// setRaf refuses a link that is not a CommitRaf ("Expected an instance of
// CommitRaf to be set on FilterCommitRaf"); a digest link inserted below the
// handle must therefore be one.

#include "io/CommitRaf.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <exception>
#include <memory>

namespace durovoveziz {

class FilterCommitRaf : public io::CommitRaf {
public:
    FilterCommitRaf(std::shared_ptr<io::CommitRaf> raf, std::shared_ptr<util::RangeSet> committed);

    using io::CommitRaf::commit;
    using io::CommitRaf::isCommitted;

    void close() override;
    bool isCommitted(const util::RangeSet& set) override;
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void setException(std::exception_ptr e) override;
    void setReadOnly() override;
    void commit(const util::Range& range) override;
    void setRaf(std::shared_ptr<io::Raf> raf) override;

protected:
    // The inner committed-bytes file (the link).
    std::shared_ptr<io::CommitRaf> inner() const;
};

}  // namespace durovoveziz
