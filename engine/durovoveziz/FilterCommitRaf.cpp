/*
 * Stacks one committed-bytes file on another. Each forwarded call asks inner() for the present
 * link, so a link replaced through setRaf serves the calls that follow. Only commit does work at
 * this level before it passes the range down.
 */
#include "durovoveziz/FilterCommitRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <utility>

namespace durovoveziz {

// The null test is part of the base initialiser, so a null file throws before the base is built on
// it.
FilterCommitRaf::FilterCommitRaf(std::shared_ptr<io::CommitRaf> raf, std::shared_ptr<util::RangeSet> committed)
    : io::CommitRaf(raf ? std::shared_ptr<io::Raf>(raf) : throw platform::NullPointerException("raf"),
                    std::move(committed)) {}

std::shared_ptr<io::CommitRaf> FilterCommitRaf::inner() const {
    // Only CommitRafs are ever linked (constructor and setRaf).
    return std::dynamic_pointer_cast<io::CommitRaf>(link());
}

void FilterCommitRaf::setRaf(std::shared_ptr<io::Raf> raf) {
    // A null pointer fails this cast too. The forwarding methods rely on that, since they use
    // inner() without testing it.
    if (!std::dynamic_pointer_cast<io::CommitRaf>(raf))
        throw platform::IllegalArgumentException("Expected an instance of CommitRaf to be set on FilterCommitRaf");
    io::CommitRaf::setRaf(std::move(raf));
}

void FilterCommitRaf::close() { inner()->close(); }

bool FilterCommitRaf::isCommitted(const util::RangeSet& set) { return inner()->isCommitted(set); }

int32_t FilterCommitRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    return inner()->seekAndRead(pos, b, off, len);
}

void FilterCommitRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    inner()->seekAndReadFully(pos, b, off, len);
}

void FilterCommitRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    inner()->seekAndWrite(pos, b, off, len);
}

void FilterCommitRaf::setException(std::exception_ptr e) { inner()->setException(std::move(e)); }

void FilterCommitRaf::setReadOnly() { inner()->setReadOnly(); }

void FilterCommitRaf::commit(const util::Range& range) {
    {
        // The range is added before the notification, so woken waiters find it in the set. The
        // block ends the guard before the inner commit, which therefore runs without it.
        IoLockGuard g(*this);
        committedSet().add(range);
        g.monitor().notifyAll();
    }
    inner()->commit(range);
}

}  // namespace durovoveziz
