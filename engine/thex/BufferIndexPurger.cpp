/*
 * Walks a snapshot of slot numbers in small steps, writing out and freeing the idle ones. Each
 * step goes on from currIndex_, and the one that reaches the end clears the state so that a new
 * sweep can start.
 */
#include "thex/BufferIndexPurger.h"

#include "thex/IndexedBuffer.h"

#include "platform/Exception.h"

namespace thex {

BufferIndexPurger::BufferIndexPurger(IndexedBuffer& buf, int32_t slotCount)
    : buf_(buf), startTick_(buf.ticks_), checkCount_(slotCount / 2), idleFactor_(slotCount) {}

void BufferIndexPurger::start() {
    running_ = true;
    currIndex_ = 0;
    freed_ = 0;
    startTick_ = buf_.ticks_;
    inUseIndexes_ = buf_.indexMap_->getValues();
    inUseCount_ = static_cast<int32_t>(inUseIndexes_.size());
}

void BufferIndexPurger::step() {
    if (!running_ || checkCount_ <= 0) return;
    int32_t flushed = 0;
    for (int32_t checked = 0; checked < checkCount_ && currIndex_ < inUseCount_ && flushed < 2; ++checked) {
        BufferIndex& slot = *buf_.indexes_[inUseIndexes_[currIndex_++]];
        // The snapshot may be stale, so the slot is checked again. With 8 slots, a sweep begun at
        // tick 100 and a slot at tick 95, the slot goes once the pool's tick reaches 104 (9 > 8).
        if (slot.isInUse() && slot.getTick() < startTick_ && buf_.ticks_ - slot.getTick() > idleFactor_) {
            LOG4CXX_DEBUG(buf_.purgerLog_, "Flushing index " << slot.getIndex());
            try {
                slot.flush();
            } catch (const platform::IOException& e) {
                LOG4CXX_WARN(buf_.purgerLog_,
                             "Caught IOException purging index " << slot.getIndex() << ": " << e.getMessage());
                // currIndex_ is already past this slot, so a later step goes on with the next
                // entry.
                throw;
            }
            slot.free();
            ++freed_;
            ++flushed;
        }
    }
    if (currIndex_ >= inUseCount_) {
        LOG4CXX_INFO(buf_.purgerLog_, "Purge flushed " << freed_ << " indexes: " << buf_.freeIndexes_->toString());
        running_ = false;
        inUseIndexes_.clear();
        inUseCount_ = 0;
        currIndex_ = 0;
        freed_ = 0;
    }
}

}  // namespace thex
