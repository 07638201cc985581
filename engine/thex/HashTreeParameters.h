#pragma once
// The geometry of one binary Tiger tree over a file: from the file size, the
// leaf (segment) size and the digest length follow the number of levels, the
// node count of each level, the breadth-first global index of every node,
// the content bytes each node covers and each level's finish leaf.
//
// Level 0 is the top and treeDepth - 1 the leaves. The full level count is
// log2(leaves) + 2, so for a power-of-two leaf count the top node sits one
// level above the root of a standard serialised tree and equals it. A level
// limit keeps the lowest levels and drops the top ones.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace thex {

class HashTreeParameters {
public:
    // treeDepth -1: no level limit. Tree documents are outside input, so
    // absurd numbers are refused (platform::IllegalArgumentException): a
    // segment or digest size <= 0, a negative file size, a depth of 0 or
    // below -1, and more than 2^31 - 1 leaves.
    HashTreeParameters(int64_t fileSize, int64_t segmentSize, int32_t digestSize, int32_t treeDepth = -1);

    // The global index of the leftmost leaf of the level's finish node: once
    // every leaf from there to the last is written, the lone nodes of the
    // right edge below the level can be carried up.
    int64_t computeFinishIndex(int32_t level) const;

    // Nodes on a level, and in the whole tree. Every per-level operation
    // fails with platform::IllegalArgumentException "Level <n> does not
    // exist" for a level outside 0 .. treeDepth - 1.
    int64_t getHashCount(int32_t level) const;
    int64_t getHashCount() const { return hashCount_; }
    int64_t getHashIndex(int32_t level, int64_t levelIndex) const;
    // The level whose nodes span that many bytes; never 0 (at least 1).
    int32_t getLevelForSegmentSize(int64_t span) const;
    // ceil(pos / node span), as a 32-bit value.
    int64_t getLevelIndex(int32_t level, int64_t pos) const;
    // The leaf-level index of the node's leftmost leaf.
    int64_t getMaxLevelLevelIndex(int32_t level, int64_t levelIndex) const;
    // Content bytes spanned by one node of the level (saturated at INT64_MAX).
    int64_t getSegmentSize(int32_t level) const;
    int64_t getSegmentSize() const { return segmentSize_; }
    int64_t getFinishIndex(int32_t level) const;

    // The level of other whose nodes span what this tree's level spans: both
    // trees count levels up from the same leaves, so it is level plus the
    // difference of the level counts (a power-of-two file's calculated 64 KiB
    // level may pair with level 0 of a standard tree). Refused with
    // platform::IllegalArgumentException when the segment sizes differ or
    // when other has no such level ("Level <n> does not exist").
    int32_t getPairedLevel(int32_t level, const HashTreeParameters& other) const;

    int32_t getDigestSize() const { return digestSize_; }
    int64_t getFileSize() const { return fileSize_; }
    int32_t getSegmentCount() const { return segmentCount_; }
    int32_t getTreeDepth() const { return treeDepth_; }
    const std::vector<int64_t>& getLevelOffsets() const { return levelOffsets_; }

    // Equal digest size, file size and segment size; the level count is not
    // compared, so a level-limited received tree equals the full calculated one.
    bool operator==(const HashTreeParameters& other) const;
    int32_t hashCode() const;
    // "segmentSize=" + segmentSize + ":digestSize=" + digestSize + ":fileSize=" + fileSize
    std::string toString() const;

private:
    void checkLevel(int32_t level) const;

    int32_t digestSize_;
    int64_t fileSize_;
    int64_t segmentSize_;
    int32_t treeDepth_;
    int32_t segmentCount_;
    int64_t hashCount_ = 0;
    std::vector<int64_t> levelOffsets_;
    std::vector<int64_t> finishIndexes_;
};

}  // namespace thex

template <>
struct std::hash<thex::HashTreeParameters> {
    size_t operator()(const thex::HashTreeParameters& params) const noexcept {
        return static_cast<uint32_t>(params.hashCode());
    }
};
