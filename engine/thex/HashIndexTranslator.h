#pragma once
// Converts positions to node coordinates (level, index within the level,
// breadth-first global index) and global indexes back to positions. Which
// positions depends on the subclass: bytes of a serialised tree, or content
// bytes of a calculated tree.
//
// Not thread-safe: callers hold getLock() around setPos and the reads of the
// coordinates that follow it.

#include "thex/HashTreeParameters.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace thex {

class HashIndexTranslator {
public:
    virtual ~HashIndexTranslator() = default;
    HashIndexTranslator(const HashIndexTranslator&) = delete;
    HashIndexTranslator& operator=(const HashIndexTranslator&) = delete;

    // Sets the coordinates of the node at pos.
    virtual void setPos(int64_t pos) = 0;
    // The position of a node.
    virtual int64_t hashIndexToPos(int64_t hashIndex) const = 0;

    // The level holding a global index: the last level for anything beyond
    // the tree, 0 when there are no levels.
    int32_t hashIndexToLevel(int64_t hashIndex) const;

    int32_t getLevel() const { return level_; }
    int64_t getLevelIndex() const { return levelIndex_; }
    int64_t getHashIndex() const { return hashIndex_; }

    std::mutex& getLock() const { return lock_; }

protected:
    explicit HashIndexTranslator(const HashTreeParameters& params) : levelOffsets_(params.getLevelOffsets()) {}

    int32_t level_ = 0;
    int64_t levelIndex_ = 0;
    int64_t hashIndex_ = 0;
    std::vector<int64_t> levelOffsets_;

private:
    mutable std::mutex lock_;
};

}  // namespace thex
