#pragma once
// A pool of equal-sized memory slots in one byte buffer, each holding the data
// of one 64-bit key, found by key in constant time, handed out on demand and
// freed when its data is no longer needed. When no slot is free the pool
// grows by 40 % (at least two slots); an optional purger writes idle slots out
// instead (a purge-threshold factor of 0, which every pool here uses, turns
// it off). The tree builder keeps nodes in one, the segment-aligning file
// partial segments.
//
// Every lookup, allocation, growth, free and slot access holds the pool's
// monitor. The purge step runs inside an allocation and calls the slots'
// flush, which may take other locks.

#include "thex/BufferIndex.h"
#include "thex/BufferIndexFactory.h"
#include "thex/IndexMap.h"
#include "thex/SlidingWindow.h"
#include "util/SynchronizedRangeBuffer.h"

#include "platform/Logging.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace thex {

class BufferIndexManager;

class IndexedBuffer {
public:
    // initialBytes > 0 allocates the first slots at once; fewer than two
    // slots fail with platform::IllegalStateException "Empty free indexes
    // after resize!". A block size <= 0 is refused
    // (platform::IllegalArgumentException).
    IndexedBuffer(std::shared_ptr<BufferIndexFactory> factory, int64_t maxPos, int32_t blockSize,
                  int32_t initialBytes, int32_t mode, double purgeThresholdFactor = 0.0);
    virtual ~IndexedBuffer();
    IndexedBuffer(const IndexedBuffer&) = delete;
    IndexedBuffer& operator=(const IndexedBuffer&) = delete;

    // "hash" or "segment".
    virtual std::string getIndexType() const = 0;

    // Drops the buffer and the slots; later lookups return none.
    void close();
    // The slot holding the key, without allocating; counts a lookup.
    std::shared_ptr<BufferIndex> findIndex(int64_t key);
    // The slot holding the key, allocating one (and growing the pool) when
    // the key has none; none when the pool is closed or cannot grow.
    std::shared_ptr<BufferIndex> getIndex(int64_t key);
    // Grows the pool to bytes (rounded down to whole slots).
    // platform::IllegalArgumentException "Resize can only grow the buffer"
    // below the current size.
    void resize(int32_t bytes);

    int32_t getBlockSize() const { return blockSize_; }
    // The byte store of all slots, or none once closed.
    util::SynchronizedRangeBuffer* getBuf();
    // Nobody waits on the pool, so a plain re-entrant mutex serves as its
    // monitor; it is taken several times per tree node.
    std::recursive_mutex& getLock() const { return lock_; }
    // The bytes a slot uses: the block size, or the size of the final partial
    // block for a key at or beyond maxPos - fragSize.
    int32_t getSize(const BufferIndex& slot) const;
    int64_t getTicks() const;
    // Slots in use, and slots in all.
    int32_t getInUseCount() const;
    int32_t getSlotCount() const;
    // The pool's byte size (0 before the first allocation or after close).
    int32_t getByteSize() const;

protected:
    // Called by the subclass constructor once its getIndexType can answer:
    // the base constructor cannot reach it.
    void initialize(int32_t initialBytes);

    log4cxx::LoggerPtr log_;
    log4cxx::LoggerPtr purgerLog_;

private:
    friend class BufferIndex;
    friend class BufferIndexManager;
    friend class BufferIndexPurger;

    void allocateIndexes(int32_t count);
    void release(BufferIndex& slot);
    int32_t currentBytes() const;

    std::shared_ptr<BufferIndexFactory> factory_;
    int64_t maxPos_;
    int64_t ticks_ = 0;
    double purgeThresholdFactor_;
    int32_t blockSize_;
    int32_t fragSize_;
    int32_t mode_;
    std::unique_ptr<util::SynchronizedRangeBuffer> buf_;
    std::vector<std::shared_ptr<BufferIndex>> indexes_;
    // The key of each slot (-1 free), beside the slot objects, so that the
    // search for a free slot reads one compact array.
    std::vector<int64_t> keys_;
    std::optional<IndexMap> indexMap_;
    std::optional<SlidingWindow> freeIndexes_;
    std::unique_ptr<BufferIndexManager> indexManager_;
    mutable std::recursive_mutex lock_;
};

}  // namespace thex
