#pragma once
// A committed-bytes file whose every write commits what it wrote; after
// setReadOnly every position from 0 on counts as committed, so no reader waits
// any more (a read past the end then gets the file's -1).

#include "io/CommitRaf.h"

namespace io {

class WriteCommitRaf : public CommitRaf {
public:
    explicit WriteCommitRaf(std::shared_ptr<Raf> raf, std::shared_ptr<util::RangeSet> committed = nullptr)
        : CommitRaf(std::move(raf), std::move(committed)) {}

    // The write, then commit (the overridable one) of the written range.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void setReadOnly() override;
};

}  // namespace io
