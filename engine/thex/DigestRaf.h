#pragma once
// The end of a tree's write path: every segment written to it becomes a tree
// node. For a calculated tree a segment is content and its leaf digest goes
// to the builder; for a received tree a segment is one stored node and goes
// to the builder as it is. Nothing is written to the link. Reads with
// seekAndReadFully fetch stored bytes from the link and digest them the same
// way, so that content already on disk can be hashed later.

#include "io/FilterRaf.h"

#include <cstdint>
#include <memory>

namespace thex {

class HashTreeBuilder;

class DigestRaf : public io::FilterRaf {
public:
    // platform::IllegalArgumentException "Segment size must be non-zero" for
    // a segment size <= 0; platform::NullPointerException without a builder.
    DigestRaf(std::shared_ptr<io::Raf> link, std::shared_ptr<HashTreeBuilder> builder, int32_t segmentSize);

    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // platform::EOFException "Could not read unhashed data" when the link ends first.
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // platform::UnsupportedOperationException "Only seekAndReadFully is
    // supported by this implementation".
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;

    // Hands whole segments, then a shorter remainder, to the builder.
    void digest(int64_t pos, const uint8_t* b, int32_t off, int32_t len);

    const std::shared_ptr<HashTreeBuilder>& getBuilder() const { return builder_; }

private:
    std::shared_ptr<HashTreeBuilder> builder_;
    int32_t segmentSize_;
};

}  // namespace thex
