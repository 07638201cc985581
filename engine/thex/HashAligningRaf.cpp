/*
 * Splits a write into a left fragment, an aligned middle and a right fragment, working in
 * positions relative to posOffset_. Fragments go through bufferFragment into the pool slot keyed
 * by their segment's start, and the write that completes a slot sends it to the link through
 * writeSegment, which then frees it. The middle goes straight to the link. seekAndWrite holds the
 * I/O lock throughout, and the pool's monitor is taken inside it.
 */
#include "thex/HashAligningRaf.h"

#include "thex/ThexConstants.h"

#include "platform/Exception.h"

#include <algorithm>
#include <chrono>

namespace thex {

void HashAligningRaf::SegmentBufferIndex::flush() {
    if (getPos() < 0) throw platform::IOException("Invalid flush of index " + std::to_string(getIndex()));
    // writeSegment frees the slot itself, so the free() below then finds nothing to do; it matters
    // for an incomplete slot, whose bytes are given up unwritten.
    if (isFull()) raf_.writeSegment(*this);
    free();
}

std::shared_ptr<BufferIndex> HashAligningRaf::SegmentBufferIndexFactory::createBufferIndex(IndexedBuffer& buf,
                                                                                          int32_t index,
                                                                                          int32_t offset) {
    return std::make_shared<SegmentBufferIndex>(raf_, buf, index, offset);
}

HashAligningRaf::HashAligningRaf(std::shared_ptr<io::Raf> link, const HashTreeParameters& params,
                                 std::shared_ptr<HashTracker> tracker, int64_t posOffset, int32_t segmentSize,
                                 int32_t bufferSegments, int32_t mode)
    : io::FilterRaf(std::move(link)),
      params_(params),
      tracker_(std::move(tracker)),
      posOffset_(posOffset),
      segmentSize_(segmentSize),
      mode_(mode),
      log_(platform::Logging::getLogger("com.ravazivadazizod.thex.HashAligningRaf")) {
    if (segmentSize <= 0) throw platform::IllegalArgumentException("Segment size must be non-zero");
    // The product is widened so that the test cannot overflow, and passing it means the int32_t
    // product given to the pool fits. One write can leave a partial segment at each end, which
    // takes two slots.
    if (bufferSegments < 2 || int64_t{bufferSegments} * segmentSize > INT32_MAX) {
        throw platform::IllegalArgumentException("Cannot buffer " + std::to_string(bufferSegments) +
                                                 " segments of " + std::to_string(segmentSize) + " bytes");
    }
    factory_ = std::make_shared<SegmentBufferIndexFactory>(*this);
    indexedBuf_ = std::make_unique<SegmentIndexedBuffer>(mode, factory_, params_.getFileSize() - posOffset_,
                                                         segmentSize_, bufferSegments * segmentSize_);
}

HashAligningRaf::~HashAligningRaf() { indexedBuf_->close(); }

int64_t HashAligningRaf::length() { return params_.getFileSize(); }

void HashAligningRaf::writeSegment(BufferIndex& slot) {
    const int32_t length = slot.isFull() ? slot.getSize() : slot.getLength();
    const int64_t key = slot.getPos();
    if (length > 0) {
        setIoOccured();
        // The slot's bytes sit in the pool's buffer, which only grows under
        // its monitor: hold it while the segment goes down.
        std::lock_guard<std::recursive_mutex> sync(indexedBuf_->getLock());
        const std::span<uint8_t> bytes = slot.getBuf();
        link()->seekAndWrite(key, bytes.data(), slot.getOffset(), length);
    }
    // Not reached when the link throws, so the slot then keeps its key and bytes.
    slot.free();
}

void HashAligningRaf::bufferFragment(int64_t segmentStart, int32_t offsetInSegment, const uint8_t* b, int32_t off,
                                     int32_t len, const char* side) {
    const std::shared_ptr<BufferIndex> slot = indexedBuf_->getIndex(segmentStart);
    if (!slot) {
        LOG4CXX_ERROR(log_, "Null index for pos " << segmentStart);
        return;
    }
    LOG4CXX_DEBUG(log_, "Writing " << len << " byte " << side << " fragment to " << segmentStart + offsetInSegment);
    slot->write(offsetInSegment, b, off, len);
    if (slot->isFull()) {
        LOG4CXX_DEBUG(log_, "Writing segment " << (segmentStart + segmentSize_ - 1) / segmentSize_);
        writeSegment(*slot);
    }
}

void HashAligningRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    const auto started = std::chrono::steady_clock::now();
    if (len <= 0) return;
    const int64_t r = pos - posOffset_;
    // Relative like r. Testing r against end - len avoids adding len to a position that may be
    // near the int64_t limit.
    const int64_t end = params_.getFileSize() - posOffset_;
    // Content past the data end would reach the digest as segments that do
    // not exist; a received tree's nodes are bounded by its builder instead.
    if (r < 0 || (mode_ != ThexConstants::MODE_READ_ONLY && r > end - len)) {
        throw platform::IOException("Write of " + std::to_string(len) + " bytes at " + std::to_string(pos) +
                                    " lies outside the hashed data");
    }
    const int64_t S = segmentSize_;
    const int32_t w = static_cast<int32_t>(r % S);
    int32_t t = 0;
    // With 1024-byte segments, posOffset_ 0 and 5000 bytes of data, a write of 3000 bytes at 1000
    // gives w = 1000 and t = 24, then l = 928 buffered for the segment at 3072, and h = 2048 sent
    // down at 1024.
    if (w > 0) {
        t = static_cast<int32_t>(std::min<int64_t>(S - w, len));
        bufferFragment(r - w, w, b, off, t, "lhs");
        // The write ended inside its first segment. Going on would count the same bytes again as a
        // right fragment: 50 bytes at 100 would give l = 150, more than the write holds.
        if (r + t < r - w + S) return;
    }
    int32_t l = static_cast<int32_t>((r + len) % S);
    // A short tail that stops at the data end is already the whole final segment, so it stays with
    // the middle: 904 bytes at 4096 of 5000 go down directly.
    if (l > 0 && r + len != end) {
        bufferFragment(r + len - l, 0, b, off + len - l, l, "rhs");
    } else {
        l = 0;
    }
    const int32_t h = len - t - l;
    if (h > 0) {
        const int64_t start = w > 0 ? r - w + S : r;
        LOG4CXX_DEBUG(log_, "Writing " << (h + S - 1) / S << " aligned segment" << ((h + S - 1) / S > 1 ? "s" : "")
                                       << " to pos " << start);
        setIoOccured();
        link()->seekAndWrite(start, b, off + t, h);
    }
    if (log_->isDebugEnabled()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        LOG4CXX_DEBUG(log_, "Aligned write took " << ms << "ms");
    }
}

}  // namespace thex
