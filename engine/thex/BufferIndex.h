#pragma once
// One slot of an IndexedBuffer: a fixed stretch of the pool's byte buffer
// that holds the data of one 64-bit key (a node's global index, or the start
// of a content segment), or nothing (key -1). Every access goes through the
// pool under its monitor. Slots live as long as their pool.
//
// Each slot remembers which of its own bytes are written: one stretch, and a
// range set only while a second, separate stretch waits for the gap between
// them. Kept in the slot rather than in the pool's buffer, the marks cost the
// same whichever slots happen to be in use.

#include "util/RangeSet.h"
#include "util/SynchronizedRangeBuffer.h"

#include <cstdint>
#include <memory>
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

    // The slot's bytes in place, for a caller that holds the pool's monitor
    // and reads or fills them directly (a digest computed straight into the
    // slot); markFull records that the whole slot was filled that way.
    uint8_t* bytesInPlace() const { return bufferOf(*buf_).getNioBuf().data() + offset_; }
    void markFull() { markWritten(0, getSize()); }

private:
    friend class IndexedBuffer;

    static util::SynchronizedRangeBuffer& bufferOf(IndexedBuffer& pool);
    // The caller holds the pool's monitor.
    void markWritten(int32_t from, int32_t to);
    bool covers(int32_t from, int32_t to) const;
    void clearWritten() {
        writtenFrom_ = writtenTo_ = 0;
        scattered_.reset();
    }

    IndexedBuffer* buf_;
    // Written bytes [writtenFrom_, writtenTo_) relative to the slot, unless
    // scattered_ holds them.
    int32_t writtenFrom_ = 0;
    int32_t writtenTo_ = 0;
    std::unique_ptr<util::RangeSet> scattered_;
    int64_t pos_ = -1;
    int64_t tick_ = 0;
    int32_t offset_;
    int32_t index_;
};

}  // namespace thex
