#pragma once
// The write-once layer of a shared cache file, carrying the key of the
// reader layer below it so that the download engine finds the file's
// privileged readers through it.

#include "durovoveziz/WriteOnceCommitRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"

#include <memory>

namespace durovoveziz {

class PrivilegedWriteOnceCommitRaf : public WriteOnceCommitRaf, public io::PrivilegedReaderCommittableRaf {
public:
    PrivilegedWriteOnceCommitRaf(std::shared_ptr<io::CommitRaf> raf, std::shared_ptr<util::RangeSet> committed,
                                 std::shared_ptr<const void> key)
        : WriteOnceCommitRaf(std::move(raf), std::move(committed)), key_(std::move(key)) {}

    std::shared_ptr<const void> getKey() override { return key_; }

private:
    const std::shared_ptr<const void> key_;
};

}  // namespace durovoveziz
