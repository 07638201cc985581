/*
 * Allocates a slot by first advancing a running purge sweep one step, which spreads its cost over
 * allocations, and then walking the free queue to the first entry whose key is still -1.
 */
#include "thex/BufferIndexManager.h"

#include "thex/IndexedBuffer.h"

#include <algorithm>

namespace thex {

// The floor of 1 lets a window of 0 start a sweep even when the factor is 0.
BufferIndexManager::BufferIndexManager(IndexedBuffer& buf, int32_t slotCount, double purgeThresholdFactor)
    : buf_(buf), purger_(buf, slotCount), purgeThreshold_(std::max(slotCount * purgeThresholdFactor, 1.0)) {}

std::shared_ptr<BufferIndex> BufferIndexManager::getFreeIndex() {
    SlidingWindow& queue = *buf_.freeIndexes_;
    const int32_t window = queue.getWindow();
    if (window < purgeThreshold_ && !purger_.isRunning()) {
        LOG4CXX_INFO(buf_.purgerLog_, "Starting index purger: " << queue.toString());
        purger_.start();
    }
    purger_.step();
    for (int32_t i = 0; i < window; ++i) {
        const int32_t candidate = queue.front();
        if (buf_.keys_[static_cast<size_t>(candidate)] == -1) {
            queue.increment();
            return buf_.indexes_[static_cast<size_t>(candidate)];
        }
        if (queue.isLast()) break;
        queue.increment();
    }
    return nullptr;
}

}  // namespace thex
