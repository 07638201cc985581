/*
 * Stores a set of non-negative node indexes in chunks of CHUNK bits, where a wholly empty or
 * wholly full chunk is kept as a state alone. bits_ holds a bitmap just for MIXED chunks: add and
 * remove create it when a chunk leaves EMPTY or FULL and drop it when its count reaches CHUNK or
 * 0. The queries test the state first, since the bitmap pointer is null otherwise.
 */
#include "thex/HashIndexSet.h"

#include "platform/Exception.h"

#include <algorithm>

namespace thex {

void HashIndexSet::add(int64_t index) {
    if (index < 0) throw platform::IllegalArgumentException("Negative node index " + std::to_string(index));
    const size_t chunk = static_cast<size_t>(index / CHUNK);
    if (chunk >= states_.size()) {
        states_.resize(chunk + 1, EMPTY);
        bits_.resize(chunk + 1);
    }
    if (states_[chunk] == FULL) return;
    if (states_[chunk] == EMPTY) {
        bits_[chunk] = std::make_unique<Bits>();
        states_[chunk] = MIXED;
    }
    Bits& b = *bits_[chunk];
    const int64_t bit = index % CHUNK;
    uint64_t& word = b.words[static_cast<size_t>(bit / 64)];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    // A duplicate must leave before the counters move, as b.count decides when the bitmap is
    // dropped.
    if (word & mask) return;
    word |= mask;
    ++count_;
    if (++b.count == CHUNK) {
        bits_[chunk].reset();
        states_[chunk] = FULL;
    }
}

void HashIndexSet::remove(int64_t index) {
    if (index < 0) return;
    const size_t chunk = static_cast<size_t>(index / CHUNK);
    if (chunk >= states_.size() || states_[chunk] == EMPTY) return;
    // A full chunk has no bitmap, so one with every bit set is rebuilt before a single bit can be
    // cleared; its count starts at CHUNK to match.
    if (states_[chunk] == FULL) {
        bits_[chunk] = std::make_unique<Bits>();
        bits_[chunk]->words.fill(~uint64_t{0});
        bits_[chunk]->count = CHUNK;
        states_[chunk] = MIXED;
    }
    Bits& b = *bits_[chunk];
    const int64_t bit = index % CHUNK;
    uint64_t& word = b.words[static_cast<size_t>(bit / 64)];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (!(word & mask)) return;
    word &= ~mask;
    --count_;
    if (--b.count == 0) {
        bits_[chunk].reset();
        states_[chunk] = EMPTY;
    }
}

bool HashIndexSet::contains(int64_t index) const {
    if (index < 0) return false;
    const size_t chunk = static_cast<size_t>(index / CHUNK);
    if (chunk >= states_.size()) return false;
    if (states_[chunk] != MIXED) return states_[chunk] == FULL;
    const int64_t bit = index % CHUNK;
    return (bits_[chunk]->words[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1;
}

bool HashIndexSet::containsAll(int64_t from, int64_t to) const {
    // An empty interval counts as contained, even with negative ends.
    if (from > to) return true;
    if (from < 0) return false;
    for (int64_t i = from; i <= to;) {
        const size_t chunk = static_cast<size_t>(i / CHUNK);
        if (chunk >= states_.size() || states_[chunk] == EMPTY) return false;
        const int64_t chunkEnd = static_cast<int64_t>(chunk + 1) * CHUNK - 1;
        const int64_t last = std::min(to, chunkEnd);
        if (states_[chunk] == MIXED) {
            const Bits& b = *bits_[chunk];
            for (int64_t j = i; j <= last;) {
                const int64_t bit = j % CHUNK;
                // Compares up to a word at a time. For bits 60 to 130 of a chunk the pieces are 4,
                // 64 and 3 bits; a full word gets its own mask because shifting a 64-bit value by
                // 64 is undefined.
                const int64_t inWord = std::min<int64_t>(64 - bit % 64, last - j + 1);
                const uint64_t mask = (inWord == 64 ? ~uint64_t{0} : ((uint64_t{1} << inWord) - 1)) << (bit % 64);
                if ((b.words[static_cast<size_t>(bit / 64)] & mask) != mask) return false;
                j += inWord;
            }
        }
        i = last + 1;
    }
    return true;
}

void HashIndexSet::clear() {
    states_.clear();
    bits_.clear();
    count_ = 0;
}

util::RangeSet HashIndexSet::toRangeSet() const {
    util::RangeSet set;
    for (size_t chunk = 0; chunk < states_.size(); ++chunk) {
        const int64_t base = static_cast<int64_t>(chunk) * CHUNK;
        // Full chunks go in as one range, so only mixed ones cost a pass over their bits.
        if (states_[chunk] == FULL) set.add(base, base + CHUNK - 1);
        if (states_[chunk] != MIXED) continue;
        for (int64_t bit = 0; bit < CHUNK; ++bit) {
            if ((bits_[chunk]->words[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1) set.add(base + bit);
        }
    }
    return set;
}

}  // namespace thex
