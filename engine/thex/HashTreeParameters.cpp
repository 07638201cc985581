/*
 * Derives the whole shape of a tree once, in the constructor, and answers index and span questions
 * from it by shifts and table lookups. Levels are numbered from the top but measured from the
 * leaves, so a node's width depends on its distance from level treeDepth_ - 1. The level offsets
 * turn a level and a position on it into a global index.
 */
#include "thex/HashTreeParameters.h"

#include "thex/ThexUtil.h"
#include "util/Util.h"

#include "platform/Exception.h"

#include <algorithm>

namespace thex {

HashTreeParameters::HashTreeParameters(int64_t fileSize, int64_t segmentSize, int32_t digestSize, int32_t treeDepth)
    : digestSize_(digestSize), fileSize_(fileSize), segmentSize_(segmentSize) {
    if (segmentSize <= 0) {
        throw platform::IllegalArgumentException("Segment size must be positive: " + std::to_string(segmentSize));
    }
    if (digestSize <= 0) {
        throw platform::IllegalArgumentException("Digest size must be positive: " + std::to_string(digestSize));
    }
    if (fileSize < 0) {
        throw platform::IllegalArgumentException("File size must not be negative: " + std::to_string(fileSize));
    }
    if (treeDepth == 0 || treeDepth < -1) {
        throw platform::IllegalArgumentException("Invalid tree depth: " + std::to_string(treeDepth));
    }
    // Adding the remainder separately avoids the overflow that rounding up by addition could
    // cause. An empty file still gets one leaf.
    const int64_t leaves = std::max<int64_t>(fileSize / segmentSize + (fileSize % segmentSize != 0 ? 1 : 0), 1);
    if (leaves > INT32_MAX) {
        throw platform::IllegalArgumentException("Too many segments: " + std::to_string(leaves));
    }
    segmentCount_ = static_cast<int32_t>(leaves);
    treeDepth_ = ThexUtil::log2(segmentCount_) + 2;
    // A limit above the full depth has no effect. A smaller one removes top levels, so level 0 may
    // then hold several nodes.
    if (treeDepth != -1 && treeDepth < treeDepth_) treeDepth_ = treeDepth;

    // getHashCount needs segmentCount_ and treeDepth_, and computeFinishIndex needs the offsets,
    // so this order matters. Four leaves without a limit give 1, 1, 2 and 4 nodes per level,
    // offsets 0, 1, 2, 4 and 8 nodes in all.
    levelOffsets_.assign(treeDepth_, 0);
    for (int32_t l = 1; l < treeDepth_; ++l) levelOffsets_[l] = levelOffsets_[l - 1] + getHashCount(l - 1);
    hashCount_ = levelOffsets_.back() + getHashCount(treeDepth_ - 1);
    finishIndexes_.assign(treeDepth_, 0);
    for (int32_t l = 0; l < treeDepth_; ++l) finishIndexes_[l] = computeFinishIndex(l);
}

void HashTreeParameters::checkLevel(int32_t level) const {
    if (level < 0 || level >= treeDepth_) {
        throw platform::IllegalArgumentException("Level " + std::to_string(level) + " does not exist");
    }
}

int64_t HashTreeParameters::computeFinishIndex(int32_t level) const {
    checkLevel(level);
    // Walks down past levels with an odd count, whose last node is lone, to the first even level
    // or the leaves. There it takes the last pair, or the last leaf if the count is still odd. In
    // the four-leaf tree level 1 stops at level 2 with k = 0, giving index 4, the first leaf.
    int32_t a = level;
    while (a < treeDepth_ - 1 && getHashCount(a) % 2 == 1) ++a;
    const int64_t c = getHashCount(a);
    const int64_t k = c % 2 == 1 ? c - 1 : c - 2;
    return levelOffsets_[treeDepth_ - 1] + (k << (treeDepth_ - 1 - a));
}

int64_t HashTreeParameters::getHashCount(int32_t level) const {
    checkLevel(level);
    const int64_t width = ThexUtil::pow2(treeDepth_ - 1 - level);
    // Rounds up because the last node may cover fewer leaves: five leaves at width 2 make 3 nodes.
    return segmentCount_ / width + (segmentCount_ % width != 0 ? 1 : 0);
}

int64_t HashTreeParameters::getHashIndex(int32_t level, int64_t levelIndex) const {
    checkLevel(level);
    // levelIndex must stay below the level's count; the count itself would give the first node of
    // the level below.
    return levelOffsets_[level] + levelIndex;
}

int32_t HashTreeParameters::getLevelForSegmentSize(int64_t span) const {
    return std::max(treeDepth_ - 1 - ThexUtil::log2(span / segmentSize_), 1);
}

int64_t HashTreeParameters::getLevelIndex(int32_t level, int64_t pos) const {
    // A position inside a node yields the next node: with a span of 2048, 4096 gives 2 and 4097
    // gives 3.
    return util::Util::divideCeil(pos, getSegmentSize(level));
}

int64_t HashTreeParameters::getMaxLevelLevelIndex(int32_t level, int64_t levelIndex) const {
    checkLevel(level);
    return levelIndex << (treeDepth_ - 1 - level);
}

int64_t HashTreeParameters::getSegmentSize(int32_t level) const {
    checkLevel(level);
    int64_t span;
    // The span is not clipped to the file size, so the last node may report more bytes than it
    // covers.
    if (__builtin_mul_overflow(segmentSize_, ThexUtil::pow2(treeDepth_ - 1 - level), &span)) return INT64_MAX;
    return span;
}

int64_t HashTreeParameters::getFinishIndex(int32_t level) const {
    checkLevel(level);
    return finishIndexes_[level];
}

int32_t HashTreeParameters::getPairedLevel(int32_t level, const HashTreeParameters& other) const {
    checkLevel(level);
    if (other.segmentSize_ != segmentSize_) {
        throw platform::IllegalArgumentException("Trees of segment sizes " + std::to_string(segmentSize_) + " and " +
                                                 std::to_string(other.segmentSize_) + " do not pair");
    }
    // From a four-level tree to one limited to two levels, level 2 pairs with 0, while level 1
    // becomes -1 and is refused.
    const int32_t paired = level + (other.treeDepth_ - treeDepth_);
    other.checkLevel(paired);
    return paired;
}

bool HashTreeParameters::operator==(const HashTreeParameters& other) const {
    return digestSize_ == other.digestSize_ && fileSize_ == other.fileSize_ && segmentSize_ == other.segmentSize_;
}

// Uses just the fields operator== compares, so trees differing only in depth hash alike, as equal
// keys must.
int32_t HashTreeParameters::hashCode() const {
    return digestSize_ ^ static_cast<int32_t>(static_cast<uint64_t>(fileSize_) & 0xffffffffu) ^
           static_cast<int32_t>(static_cast<uint64_t>(segmentSize_) & 0xffffffffu);
}

std::string HashTreeParameters::toString() const {
    return "segmentSize=" + std::to_string(segmentSize_) + ":digestSize=" + std::to_string(digestSize_) +
           ":fileSize=" + std::to_string(fileSize_);
}

}  // namespace thex
