#pragma once
// The allocator of an IndexedBuffer's current slot array: hands out the next
// free slot from the free queue, starting a purge sweep first when the queue
// has run below the threshold.

#include "thex/BufferIndexPurger.h"

#include <cstdint>
#include <memory>

namespace thex {

class BufferIndex;
class IndexedBuffer;

class BufferIndexManager {
public:
    BufferIndexManager(IndexedBuffer& buf, int32_t slotCount, double purgeThresholdFactor);

    // A free slot, or none; the caller holds the pool's monitor.
    std::shared_ptr<BufferIndex> getFreeIndex();

    BufferIndexPurger& getPurger() { return purger_; }

private:
    IndexedBuffer& buf_;
    BufferIndexPurger purger_;
    double purgeThreshold_;
};

}  // namespace thex
