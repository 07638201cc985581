#pragma once
// A Raf that tracks which of its bytes are committed (trustworthy, for a
// download: verified). Readers must neither see uncommitted bytes nor fail
// because they have not arrived yet.

#include "io/Raf.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <exception>

namespace io {

class CommittableRaf : public virtual Raf {
public:
    // Stores an error that every later read and write of this file raises
    // (as a fresh platform::IOException with its message, caused by it) and
    // wakes waiting readers. platform::NullPointerException for an empty one.
    virtual void setException(std::exception_ptr e) = 0;
    // Whether every byte of the set / range is committed.
    virtual bool isCommitted(const util::RangeSet& set) = 0;
    virtual bool isCommitted(const util::Range& range) = 0;
    // A copy of the committed bytes.
    virtual util::RangeSet getCommittedBytes() = 0;
    // Commits every range of the set at once.
    virtual void commit(const util::RangeSet& set) = 0;
    // Adds the range to the committed bytes and wakes waiting readers.
    virtual void commit(const util::Range& range) = 0;
};

}  // namespace io
