#pragma once
// A decorator that lets readers see committed bytes only: a read of
// uncommitted bytes waits until they are committed, the file is closed
// ("RAF closed") or an error is set; a write into committed bytes is refused;
// bytes written while readers wait for them are copied straight into the
// readers' arrays.
//
// Reads and writes through it do not fix the chain below it (setReadOnly
// does), so a digest file can still be inserted below a file in use.
//
// Waiting readers wait on the chain's io lock; it is a re-entrant monitor
// whose wait releases every level, so a decorator above may call in while
// holding the lock. The chain below must not move to another io lock while
// readers wait. The lock covers only the wait and the look-up of the
// committed run: the bytes themselves are read with the link's
// seekAndReadCommitted after it is let go, so readers of one file read side
// by side (and a decorator above that holds the lock keeps it through the
// read, as before).

#include "io/BlockedRead.h"
#include "io/CommittableRaf.h"
#include "io/FilterRaf.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace io {

class CommitRaf : public FilterRaf, public virtual CommittableRaf {
public:
    // With a set, that set itself holds the committed bytes and its owner
    // keeps seeing every commit made here (reading it under the io lock);
    // without one, a new empty set.
    explicit CommitRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> committed = nullptr);

    using CommittableRaf::commit;
    using CommittableRaf::isCommitted;

    void commit(const util::Range& range) override;
    // Every range of the set through commit(Range), under one lock.
    void commit(const util::RangeSet& set) override;
    // Shares another file's committed bytes: when this file already shares a
    // set, the given bytes are added to it; otherwise the given set becomes
    // this file's committed set. Wakes the waiters.
    void setCommittedBytes(std::shared_ptr<util::RangeSet> set);
    bool isCommitted(const util::RangeSet& set) override;
    bool isCommitted(const util::Range& range) override;
    util::RangeSet getCommittedBytes() override;
    void setException(std::exception_ptr e) override;

    void setReadOnly() override;
    void close() override;
    // platform::IOException "Illegal write attempt.  Parts of range already
    // committed. :<range>" when a byte of the range is committed.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // At most the first committed run at pos; waits while pos is uncommitted.
    // The array's length is not known here, so only a negative offset or
    // length is caught (off + len bytes must be there, as for every read).
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // Always platform::IOException "Unsupported operation".
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // The link's, when every byte of the range is committed and the file is
    // open and without error; none otherwise (no wait).
    HeldDescriptor committedFile(int64_t pos, int64_t len) override;

    // Readers waiting right now (diagnostics and tests).
    int32_t getBlockedReadCount();

protected:
    // For subclasses that re-open committed bytes; hold the io lock.
    util::RangeSet& committedSet() { return *committed_; }
    void notifyWaiters();
    // Raises the stored error, if any, as a fresh platform::IOException.
    void checkException() const;
    // The range [pos, pos + len - 1] of a request with len > 0 (its end held
    // at INT64_MAX); platform::IllegalArgumentException "min cannot be greater
    // than max" for a negative len.
    static util::Range requestRange(int64_t pos, int32_t len);

private:
    // The first committed run inside [min, max], cut to it.
    std::optional<util::Range> firstCommittedRun(int64_t min, int64_t max) const;
    void fillBlockedBuffers(int64_t pos, const uint8_t* src, const util::Range& written);

    // All under the io lock.
    bool aliased_;
    std::shared_ptr<util::RangeSet> committed_;
    std::map<uint64_t, BlockedRead*> buffers_;
    uint64_t nextKey_ = 0;
    std::exception_ptr e_;
    std::string message_;
};

}  // namespace io
