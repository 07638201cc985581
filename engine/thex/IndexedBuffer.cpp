/*
 * Hands out equal-sized slots of one growing byte buffer, found by 64-bit key. getIndex answers
 * from indexMap_, else asks the index manager for a free slot, and when there is none grows the
 * buffer through resize, which has allocateIndexes add slot objects and rebuild the free queue,
 * the map and the manager. release undoes an assignment and queues the slot again. A slot's pos_,
 * its entry in keys_ and its entry in the map must agree, so they change together under lock_,
 * which must be re-entrant because getIndex calls resize while holding it.
 */
#include "thex/IndexedBuffer.h"

#include "thex/BufferIndexManager.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace thex {

// The initialisers run before the body can refuse a bad block size, so the remainder has its own
// guard against dividing by zero. The initial byte count is ignored here; nothing is allocated
// until initialize or resize runs.
IndexedBuffer::IndexedBuffer(std::shared_ptr<BufferIndexFactory> factory, int64_t maxPos, int32_t blockSize,
                             int32_t /*initialBytes*/, int32_t mode, double purgeThresholdFactor)
    : factory_(std::move(factory)),
      maxPos_(maxPos),
      purgeThresholdFactor_(purgeThresholdFactor),
      blockSize_(blockSize),
      fragSize_(blockSize > 0 ? static_cast<int32_t>(maxPos % blockSize) : 0),
      mode_(mode) {
    if (!factory_) throw platform::NullPointerException("factory");
    if (blockSize <= 0) throw platform::IllegalArgumentException("Block size must be positive");
    log_ = platform::Logging::getLogger("com.ravazivadazizod.thex.IndexedBuffer");
    purgerLog_ = platform::Logging::getLogger("com.ravazivadazizod.thex.IndexedBufferPurger");
}

// Defined here because the header only forward-declares BufferIndexManager, and destroying the
// unique_ptr needs the complete type.
IndexedBuffer::~IndexedBuffer() = default;

void IndexedBuffer::initialize(int32_t initialBytes) {
    if (initialBytes > 0) resize(initialBytes);
}

int32_t IndexedBuffer::currentBytes() const {
    return buf_ ? static_cast<int32_t>(buf_->getRange().size()) : 0;
}

void IndexedBuffer::close() {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    buf_.reset();
    indexes_.clear();
    keys_.clear();
    indexMap_.reset();
    freeIndexes_.reset();
    indexManager_.reset();
}

std::shared_ptr<BufferIndex> IndexedBuffer::findIndex(int64_t key) {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    if (indexes_.empty() || !indexMap_) return nullptr;
    ++ticks_;
    const int32_t slot = indexMap_->get(key);
    return slot < 0 ? nullptr : indexes_[slot];
}

std::shared_ptr<BufferIndex> IndexedBuffer::getIndex(int64_t key) {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    // A pool that was never allocated answers none just like a closed one: growth below starts
    // only from existing slots.
    if (indexes_.empty() || !indexMap_) return nullptr;
    ++ticks_;
    const int32_t existing = indexMap_->get(key);
    if (existing >= 0) {
        LOG4CXX_DEBUG(log_, "Returning in-use index " << existing);
        return indexes_[existing];
    }
    std::shared_ptr<BufferIndex> slot = indexManager_->getFreeIndex();
    if (!slot) {
        const int32_t current = currentBytes();
        // Growth is the larger of two blocks and 40 %, rounded up to whole blocks. With 1000-byte
        // blocks, 7000 bytes grow by 2800, rounded to 3000, giving 10000; 3000 bytes grow by the
        // minimum of 2000. The total is capped at the largest multiple of the block size that fits
        // an int32_t.
        int64_t grow = std::max<int64_t>(2 * int64_t{blockSize_}, static_cast<int64_t>(0.4 * current));
        grow = (grow + blockSize_ - 1) / blockSize_ * blockSize_;
        const int64_t wanted = std::min<int64_t>(int64_t{current} + grow, INT32_MAX / blockSize_ * int64_t{blockSize_});
        if (wanted > current) {
            LOG4CXX_INFO(log_, "Resizing " << getIndexType() << " buffer from " << current << " to " << wanted);
            resize(static_cast<int32_t>(wanted));
            // A successful resize replaces the manager, so it is read again from the member.
            if (indexManager_) slot = indexManager_->getFreeIndex();
        }
        if (!slot) {
            LOG4CXX_WARN(log_, "Returning null index");
            return nullptr;
        }
    }
    slot->pos_ = key;
    keys_[static_cast<size_t>(slot->index_)] = key;
    slot->tick_ = ticks_;
    indexMap_->put(key, slot->index_);
    LOG4CXX_DEBUG(log_, "Returning index " << slot->index_);
    return slot;
}

void IndexedBuffer::resize(int32_t bytes) {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    const int32_t current = currentBytes();
    if (bytes < current) throw platform::IllegalArgumentException("Resize can only grow the buffer");
    int64_t size = std::max(blockSize_, bytes);
    size -= size % blockSize_;
    const int64_t floor = buf_ ? current : blockSize_;
    // Each failed allocation halves the size and rounds it down to whole blocks. A first request
    // for 5000 bytes with 1000-byte blocks tries 5000, 2000 and 1000, then gives up; growing from
    // 10000 to 14000 gives up after one failure, as 7000 is below the current size.
    for (;;) {
        if (size < floor) {
            LOG4CXX_WARN(log_, "Could not allocate " << getIndexType() << " buffer");
            return;
        }
        try {
            // The old buffer is replaced only after the new one is complete, so a failed
            // allocation leaves the pool as it was.
            auto fresh = std::make_unique<util::SynchronizedRangeBuffer>(buf_.get(), util::Range(0, size - 1));
            buf_ = std::move(fresh);
        } catch (const std::bad_alloc&) {
            LOG4CXX_WARN(log_, "Could not allocate buffer of size " << size << ", trying " << size / 2);
            size /= 2;
            size -= size % blockSize_;
            continue;
        }
        break;
    }
    LOG4CXX_INFO(log_, "Allocated " << size << " bytes for " << getIndexType() << " buffering");
    allocateIndexes(static_cast<int32_t>(size / blockSize_));
}

void IndexedBuffer::allocateIndexes(int32_t count) {
    const int32_t old = static_cast<int32_t>(indexes_.size());
    indexes_.reserve(count);
    keys_.resize(static_cast<size_t>(count), -1);
    for (int32_t i = old; i < count; ++i) {
        indexes_.push_back(factory_->createBufferIndex(*this, i, i * blockSize_));
    }
    // On growth the queue holds just the new slots; slots in use are queued
    // again when they are freed.
    if (count - 1 <= old) throw platform::IllegalStateException("Empty free indexes after resize!");
    freeIndexes_.emplace(count, old, count - 1);
    // The size is only a reservation: 12 slots reserve room for 8 entries, and the map grows
    // beyond that by itself.
    IndexMap map(static_cast<size_t>(count) * 2 / 3);
    if (indexMap_) map.putAll(*indexMap_);
    indexMap_ = std::move(map);
    indexManager_ = std::make_unique<BufferIndexManager>(*this, count, purgeThresholdFactor_);
    LOG4CXX_INFO(log_, "Allocated " << count << " index" << (count > 1 ? "es" : "") << " for " << getIndexType()
                                    << " buffering");
}

void IndexedBuffer::release(BufferIndex& slot) {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    // Freeing a slot that is already free does nothing, so its number is not queued a second time
    // here.
    if (slot.pos_ == -1) return;
    LOG4CXX_DEBUG(log_, "Freeing index " << slot.index_);
    // The map entry is found through pos_, so it must go before pos_ is cleared.
    if (indexMap_) indexMap_->remove(slot.pos_);
    slot.pos_ = -1;
    if (static_cast<size_t>(slot.index_) < keys_.size()) keys_[static_cast<size_t>(slot.index_)] = -1;
    slot.clearWritten();
    // After close a caller may still hold a slot; its own state is cleared above, but there is no
    // queue left to return it to.
    if (!buf_ || !freeIndexes_) return;
    if (!freeIndexes_->push(slot.index_)) {
        // The queue is full of stale entries: keep only the free slots.
        std::vector<int32_t> free;
        for (const auto& s : indexes_) {
            if (!s->isInUse()) free.push_back(s->index_);
        }
        freeIndexes_->reset(free);
    }
}

// The raw pointer stays valid only until a resize or close replaces buf_, so users need to hold
// getLock() while they work with it.
util::SynchronizedRangeBuffer* IndexedBuffer::getBuf() {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    return buf_.get();
}

int32_t IndexedBuffer::getSize(const BufferIndex& slot) const {
    // With maxPos 2500 and 1000-byte blocks the final part is 500 bytes: key 2000 gets 500, key
    // 1000 the full 1000.
    if (fragSize_ > 0 && slot.pos_ >= maxPos_ - fragSize_) return fragSize_;
    return blockSize_;
}

int64_t IndexedBuffer::getTicks() const {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    return ticks_;
}

int32_t IndexedBuffer::getInUseCount() const {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    return indexMap_ ? indexMap_->getValueCount() : 0;
}

int32_t IndexedBuffer::getSlotCount() const {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    return static_cast<int32_t>(indexes_.size());
}

int32_t IndexedBuffer::getByteSize() const {
    std::lock_guard<std::recursive_mutex> sync(lock_);
    return currentBytes();
}

}  // namespace thex
