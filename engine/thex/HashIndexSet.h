#pragma once
// A set of node indexes (non-negative) that stays cheap whatever order the
// nodes come in: the indexes are cut into chunks of 4096; a chunk that is
// empty or full costs one byte, only a partly filled chunk keeps a bitmap.
// Nodes written in order leave one partly filled chunk per level; nodes in
// random order cost at most a bit per node, and every operation is constant
// time (a range test skips whole chunks).
//
// Not thread-safe: the tracker guards its sets with its monitor.

#include "util/RangeSet.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace thex {

class HashIndexSet {
public:
    void add(int64_t index);
    void remove(int64_t index);
    bool contains(int64_t index) const;
    // Every index of [from, to] is in the set.
    bool containsAll(int64_t from, int64_t to) const;
    void clear();
    bool isEmpty() const { return count_ == 0; }

    util::RangeSet toRangeSet() const;

private:
    static constexpr int64_t CHUNK = 4096;
    enum State : uint8_t { EMPTY = 0, FULL = 1, MIXED = 2 };
    struct Bits {
        std::array<uint64_t, CHUNK / 64> words{};
        int32_t count = 0;
    };

    std::vector<uint8_t> states_;
    std::vector<std::unique_ptr<Bits>> bits_;
    int64_t count_ = 0;
};

}  // namespace thex
