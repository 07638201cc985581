/*
 * Builds the node pool by handing the mode and sizes to IndexedBuffer and giving it two loggers,
 * one named after the mode; initialize comes last, so it runs with both loggers already in place.
 */
#include "thex/HashIndexedBuffer.h"

#include "thex/ThexConstants.h"
#include "util/Util.h"

namespace thex {

HashIndexedBuffer::HashIndexedBuffer(int32_t mode, std::shared_ptr<BufferIndexFactory> factory, int64_t maxPos,
                                     int32_t blockSize, int32_t initialBytes)
    : IndexedBuffer(std::move(factory), maxPos, blockSize, initialBytes, mode, 0.0) {
    log_ = platform::Logging::getLogger(util::Util::getNestedLogName(
        "com.ravazivadazizod.thex.HashIndexedBuffer", ThexConstants::getModeString(mode)));
    purgerLog_ = platform::Logging::getLogger("com.ravazivadazizod.thex.HashIndexedBufferPurger");
    initialize(initialBytes);
}

}  // namespace thex
