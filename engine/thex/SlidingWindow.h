#pragma once
// The queue of slot numbers an IndexedBuffer tries when it needs a slot: a
// circular queue that always holds at least one entry. Entries may name slots
// that are in use or appear twice; the pool checks each candidate.

#include <cstdint>
#include <string>
#include <vector>

namespace thex {

class SlidingWindow {
public:
    // Over an array of `length` entries holding first .. last at positions
    // first .. last (both inclusive).
    SlidingWindow(int32_t length, int32_t first, int32_t last);

    int32_t front() const { return array_[min_]; }
    bool isLast() const { return min_ == max_; }
    // Drops the front entry unless it is the only one.
    void increment() {
        if (min_ != max_) min_ = (min_ + 1) % static_cast<int32_t>(array_.size());
    }
    // Appends a slot number; false (nothing changed) when the queue is full.
    bool push(int32_t slot);
    int32_t getWindow() const;
    int32_t getLength() const { return static_cast<int32_t>(array_.size()); }
    // Replaces the entries by the given ones (at least one, at most the length).
    void reset(const std::vector<int32_t>& entries);

    // "min=" + min + ":max=" + max + ":span=" + window + ":size=" + length
    std::string toString() const;

private:
    std::vector<int32_t> array_;
    int32_t min_;
    int32_t max_;
};

}  // namespace thex
