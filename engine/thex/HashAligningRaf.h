#pragma once
// Re-blocks positional writes of any size and alignment into whole segments
// on segment boundaries (plus the final short segment of the data) for the
// digesting file below it. The partial segments at either end of a write wait
// in a segment pool until the rest of their bytes arrive; the aligned middle
// goes down in one call without a copy. Everything else passes to the link.

#include "thex/BufferIndex.h"
#include "thex/BufferIndexFactory.h"
#include "thex/HashTracker.h"
#include "thex/HashTreeParameters.h"
#include "thex/SegmentIndexedBuffer.h"
#include "io/FilterRaf.h"

#include "platform/Logging.h"

#include <cstdint>
#include <memory>

namespace thex {

class HashAligningRaf : public io::FilterRaf {
public:
    // A slot holding one partial segment, keyed by its first position.
    class SegmentBufferIndex : public BufferIndex {
    public:
        SegmentBufferIndex(HashAligningRaf& raf, IndexedBuffer& buf, int32_t index, int32_t offset)
            : BufferIndex(buf, index, offset), raf_(raf) {}
        // Writes a complete segment down and frees the slot (only a purge of
        // the pool flushes, and these pools never purge).
        void flush() override;

    private:
        HashAligningRaf& raf_;
    };

    class SegmentBufferIndexFactory : public BufferIndexFactory {
    public:
        explicit SegmentBufferIndexFactory(HashAligningRaf& raf) : raf_(raf) {}
        std::shared_ptr<BufferIndex> createBufferIndex(IndexedBuffer& buf, int32_t index, int32_t offset) override;

    private:
        HashAligningRaf& raf_;
    };

    // posOffset is subtracted from every write position; the link and the
    // pool see relative positions. platform::IllegalArgumentException for a
    // segment size <= 0, fewer than two buffered segments, or a pool larger
    // than 2^31 - 1 bytes.
    HashAligningRaf(std::shared_ptr<io::Raf> link, const HashTreeParameters& params,
                    std::shared_ptr<HashTracker> tracker, int64_t posOffset, int32_t segmentSize,
                    int32_t bufferSegments, int32_t mode);
    ~HashAligningRaf() override;

    // The data end: the parameters' file size.
    int64_t length() override;
    // Writes below the position offset, and content writes past the data
    // end, are refused with platform::IOException: they would hand the
    // digest segments that do not exist.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // Writes a slot's bytes down at its key and frees it.
    void writeSegment(BufferIndex& slot);

    // The pool of partial segments (its slots in use are the pending ones).
    SegmentIndexedBuffer& getIndexedBuffer() { return *indexedBuf_; }

private:
    void bufferFragment(int64_t segmentStart, int32_t offsetInSegment, const uint8_t* b, int32_t off, int32_t len,
                        const char* side);

    HashTreeParameters params_;
    std::shared_ptr<HashTracker> tracker_;
    std::shared_ptr<SegmentBufferIndexFactory> factory_;
    std::unique_ptr<SegmentIndexedBuffer> indexedBuf_;
    int64_t posOffset_;
    int32_t segmentSize_;
    int32_t mode_;
    log4cxx::LoggerPtr log_;
};

}  // namespace thex
