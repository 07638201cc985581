#pragma once
// The pool of partial content segments awaiting alignment: slots of one
// segment each, keyed by the segment's first position. Never purges.

#include "thex/IndexedBuffer.h"

namespace thex {

class SegmentIndexedBuffer : public IndexedBuffer {
public:
    SegmentIndexedBuffer(int32_t mode, std::shared_ptr<BufferIndexFactory> factory, int64_t maxPos,
                         int32_t blockSize, int32_t initialBytes);
    std::string getIndexType() const override { return "segment"; }
};

}  // namespace thex
