#pragma once
// Positions are content byte positions of a calculated tree: setPos takes the
// start of a segment and names its leaf; a node's position is the first byte
// of its leftmost leaf.

#include "thex/HashIndexTranslator.h"

namespace thex {

class ReadWriteHashIndexTranslator : public HashIndexTranslator {
public:
    explicit ReadWriteHashIndexTranslator(const HashTreeParameters& params);

    void setPos(int64_t pos) override;
    int64_t hashIndexToPos(int64_t hashIndex) const override;

private:
    HashTreeParameters params_;
    int64_t segmentSize_;
};

}  // namespace thex
