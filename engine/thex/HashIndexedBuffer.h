#pragma once
// The node pool of one hash tree: slots of one digest each, keyed by global
// node index. Never purges.

#include "thex/IndexedBuffer.h"

namespace thex {

class HashIndexedBuffer : public IndexedBuffer {
public:
    HashIndexedBuffer(int32_t mode, std::shared_ptr<BufferIndexFactory> factory, int64_t maxPos, int32_t blockSize,
                      int32_t initialBytes);
    std::string getIndexType() const override { return "hash"; }
};

}  // namespace thex
