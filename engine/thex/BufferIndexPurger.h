#pragma once
// The optional sweep of an IndexedBuffer that writes idle slots out when free
// slots run short: it takes a snapshot of the slots in use and, a few per
// allocation, flushes and frees those that were handed out before the sweep
// began and have seen more lookups since than the pool has slots.

#include <cstdint>
#include <vector>

namespace thex {

class IndexedBuffer;

class BufferIndexPurger {
public:
    BufferIndexPurger(IndexedBuffer& buf, int32_t slotCount);

    bool isRunning() const { return running_; }
    // Takes the snapshot; the caller holds the pool's monitor.
    void start();
    // Examines up to checkCount snapshot entries, flushing at most two slots.
    // A flush failure is logged and passed on.
    void step();

private:
    IndexedBuffer& buf_;
    std::vector<int32_t> inUseIndexes_;
    bool running_ = false;
    int32_t inUseCount_ = 0;
    int32_t currIndex_ = 0;
    int64_t startTick_ = 0;
    int32_t checkCount_;
    int32_t idleFactor_;
    int32_t freed_ = 0;
};

}  // namespace thex
