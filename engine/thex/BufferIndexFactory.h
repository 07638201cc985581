#pragma once
// Creates the slot objects of an IndexedBuffer, so that each kind of pool
// decides what its slots do when they are flushed.

#include <cstdint>
#include <memory>

namespace thex {

class BufferIndex;
class IndexedBuffer;

class BufferIndexFactory {
public:
    virtual ~BufferIndexFactory() = default;
    virtual std::shared_ptr<BufferIndex> createBufferIndex(IndexedBuffer& buf, int32_t index, int32_t offset) = 0;
};

}  // namespace thex
