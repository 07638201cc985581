/*
 * Converts between content positions and nodes of a calculated tree.
 */
#include "thex/ReadWriteHashIndexTranslator.h"

#include "thex/ThexUtil.h"

namespace thex {

ReadWriteHashIndexTranslator::ReadWriteHashIndexTranslator(const HashTreeParameters& params)
    : HashIndexTranslator(params), params_(params), segmentSize_(params.getSegmentSize()) {}

void ReadWriteHashIndexTranslator::setPos(int64_t pos) {
    level_ = params_.getTreeDepth() - 1;
    // Rounds up: with 1000-byte segments, 2000 gives leaf 2 and 2001 gives leaf 3.
    levelIndex_ = pos / segmentSize_ + (pos % segmentSize_ > 0 ? 1 : 0);
    hashIndex_ = levelOffsets_[level_] + levelIndex_;
}

int64_t ReadWriteHashIndexTranslator::hashIndexToPos(int64_t hashIndex) const {
    const int32_t level = hashIndexToLevel(hashIndex);
    // Each level above the leaves doubles a node's span: index 1 one level up starts at 1 * 1000 *
    // 2 = 2000.
    return (hashIndex - levelOffsets_[level]) * segmentSize_ * ThexUtil::pow2(params_.getTreeDepth() - 1 - level);
}

}  // namespace thex
