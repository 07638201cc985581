/*
 * Tracks which bytes of one pool slot are written and copies data in and out of the pool's shared
 * buffer. A write copies first and then marks its range, a read goes through when the marks cover
 * all of it, and isFull, getLength and getWritten are worked out from the same marks against the
 * slot's current size. These methods take the pool's recursive lock, so they can call one another
 * while holding it; markWritten and covers take no lock themselves.
 */
#include "thex/BufferIndex.h"

#include "thex/IndexedBuffer.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cstring>

namespace thex {

namespace {

}  // namespace

// The caller holds the pool's monitor.
util::SynchronizedRangeBuffer& BufferIndex::bufferOf(IndexedBuffer& pool) {
    if (!pool.buf_) throw platform::IllegalStateException("Buffer closed");
    return *pool.buf_;
}

void BufferIndex::free() { buf_->release(*this); }

std::span<uint8_t> BufferIndex::getBuf() const {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    return bufferOf(*buf_).getNioBuf();
}

int32_t BufferIndex::getSize() const { return buf_->getSize(*this); }

void BufferIndex::markWritten(int32_t from, int32_t to) {
    if (from >= to) return;
    if (scattered_) {
        // Stretches are half-open while the range set takes inclusive ends, hence the -1 here and
        // the +1 on the way back. With bytes 0-9 and 20-29 marked, a write of [10, 20) closes the
        // gap; once the set reports one range, 0-29, it is dropped for the plain pair 0 and 30.
        scattered_->add(from, to - 1);
        if (scattered_->getRangeCount() == 1) {
            writtenFrom_ = static_cast<int32_t>(scattered_->getMin());
            writtenTo_ = static_cast<int32_t>(scattered_->getMax()) + 1;
            scattered_.reset();
        }
    } else if (writtenFrom_ == writtenTo_) {
        // Equal ends mean that nothing is marked yet. Without this case a first write at 20 would
        // put an empty stretch into a range set.
        writtenFrom_ = from;
        writtenTo_ = to;
    } else if (from <= writtenTo_ && to >= writtenFrom_) {
        writtenFrom_ = std::min(writtenFrom_, from);
        writtenTo_ = std::max(writtenTo_, to);
    } else {
        scattered_ = std::make_unique<util::RangeSet>();
        scattered_->add(writtenFrom_, writtenTo_ - 1);
        scattered_->add(from, to - 1);
    }
}

bool BufferIndex::covers(int32_t from, int32_t to) const {
    if (from >= to) return true;
    if (scattered_) return scattered_->contains(from, to - 1);
    return writtenFrom_ <= from && to <= writtenTo_;
}

util::RangeSet BufferIndex::getWritten() const {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    bufferOf(*buf_);
    util::RangeSet set;
    const int32_t size = getSize();
    if (scattered_) {
        for (const util::Range& r : *scattered_) {
            // Marks are clipped to the size in use before the slot offset is added: at offset 1024
            // and size 60, marked bytes 0-99 come out as 1024-1083.
            if (r.getMin() < size) set.add(offset_ + r.getMin(), offset_ + std::min<int64_t>(r.getMax(), size - 1));
        }
    } else if (writtenFrom_ < std::min(writtenTo_, size)) {
        set.add(int64_t{offset_} + writtenFrom_, int64_t{offset_} + std::min(writtenTo_, size) - 1);
    }
    return set;
}

int32_t BufferIndex::getLength() const {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    if (isFull()) return getSize();
    const int64_t size = getWritten().size();
    return size < 0 ? -1 : static_cast<int32_t>(size);
}

bool BufferIndex::isFull() const {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    bufferOf(*buf_);
    return covers(0, getSize());
}

void BufferIndex::read(int32_t relativeOffset, uint8_t* bytes, int32_t off, int32_t len) const {
    if (len == 0) return;
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    // Comparing with getSize() - len avoids the overflow that relativeOffset + len could have. The
    // caller must supply len bytes from off on, as the array's length is not known here.
    if (relativeOffset < 0 || len < 0 || off < 0 || relativeOffset > getSize() - len) {
        throw platform::IndexOutOfBoundsException("Read outside index " + std::to_string(index_));
    }
    const std::span<uint8_t> all = bufferOf(*buf_).getNioBuf();
    if (!covers(relativeOffset, relativeOffset + len)) {
        throw platform::IllegalStateException("Index " + std::to_string(index_) + " bytes " +
                                              std::to_string(relativeOffset) + "-" +
                                              std::to_string(relativeOffset + len - 1) + " not written yet");
    }
    std::memcpy(bytes + off, all.data() + offset_ + relativeOffset, static_cast<size_t>(len));
}

void BufferIndex::write(int32_t relativeOffset, const uint8_t* bytes, int32_t off, int32_t len) {
    if (len == 0) return;
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    if (relativeOffset < 0 || len < 0 || off < 0 || relativeOffset > getSize() - len) {
        throw platform::IndexOutOfBoundsException("Write outside index " + std::to_string(index_));
    }
    const std::span<uint8_t> all = bufferOf(*buf_).getNioBuf();
    std::memcpy(all.data() + offset_ + relativeOffset, bytes + off, static_cast<size_t>(len));
    markWritten(relativeOffset, relativeOffset + len);
}

void BufferIndex::setWritten() {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    bufferOf(*buf_);
    markWritten(0, getSize());
}

std::string BufferIndex::toString() const {
    std::lock_guard<std::recursive_mutex> sync(buf_->getLock());
    const bool open = buf_->buf_ != nullptr;
    // getWritten and isFull throw on a closed pool, so open is tested before either is called.
    return std::to_string(index_) + ":" + std::to_string(pos_) + ":" + (open ? getWritten().toString() : "") + ":" +
           (open && isFull() ? "true" : "false");
}

}  // namespace thex
