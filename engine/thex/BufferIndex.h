#pragma once
// One slot of an IndexedBuffer: a fixed stretch of the pool's byte buffer
// that holds the data of one 64-bit key (a node's global index, or the start
// of a content segment), or nothing (key -1). Every access goes through the
// pool under its monitor. Slots live as long as their pool.

#include "util/RangeSet.h"

#include <cstdint>
#include <span>
#include <string>

namespace thex {

class IndexedBuffer;

class BufferIndex {
public:
    BufferIndex(IndexedBuffer& buf, int32_t index, int32_t offset) : buf_(&buf), offset_(offset), index_(index) {}
    virtual ~BufferIndex() = default;
    BufferIndex(const BufferIndex&) = delete;
    BufferIndex& operator=(const BufferIndex&) = delete;

    // Writes the slot's data to wherever it belongs before the pool reuses it.
    virtual void flush() = 0;

    // Releases the slot: its key leaves the pool's map, its bytes read as
    // unwritten, the slot number is queued for reuse. Nothing for a free slot.
    void free();

    // The bytes behind the pool (slot bytes start at getOffset()); stable only
    // while the pool's monitor is held.
    std::span<uint8_t> getBuf() const;
    int32_t getIndex() const { return index_; }
    int32_t getOffset() const { return offset_; }
    int64_t getPos() const { return pos_; }
    int64_t getTick() const { return tick_; }
    // The slot size when full, else the count of written bytes; -1 when the
    // written set is unbounded.
    int32_t getLength() const;
    // The bytes this slot uses (a final partial segment uses fewer).
    int32_t getSize() const;
    // The written ranges inside the slot, as positions of the pool's buffer.
    util::RangeSet getWritten() const;
    bool isFull() const;
    bool isInUse() const { return pos_ != -1; }

    void read(uint8_t* bytes, int32_t off, int32_t len) const { read(0, bytes, off, len); }
    void read(int32_t relativeOffset, uint8_t* bytes, int32_t off, int32_t len) const;
    void write(const uint8_t* bytes, int32_t off, int32_t len) { write(0, bytes, off, len); }
    void write(int32_t relativeOffset, const uint8_t* bytes, int32_t off, int32_t len);
    // Marks the whole slot written.
    void setWritten();

    // slot + ":" + key + ":" + written ranges + ":" + isFull
    std::string toString() const;

    IndexedBuffer& getIndexedBuffer() const { return *buf_; }

private:
    friend class IndexedBuffer;

    IndexedBuffer* buf_;
    int64_t pos_ = -1;
    int64_t tick_ = 0;
    int32_t offset_;
    int32_t index_;
};

}  // namespace thex
