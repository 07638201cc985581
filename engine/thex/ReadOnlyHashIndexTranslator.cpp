/*
 * Turns a byte position in a serialised tree into a node number, its level and its index there;
 * with 24-byte digests, positions 48 to 71 all give node 2.
 */
#include "thex/ReadOnlyHashIndexTranslator.h"

#include "platform/Exception.h"

namespace thex {

ReadOnlyHashIndexTranslator::ReadOnlyHashIndexTranslator(const HashTreeParameters& params, int32_t digestSize)
    : HashIndexTranslator(params), digestSize_(digestSize) {
    if (digestSize <= 0) throw platform::IllegalArgumentException("Digest size must be positive");
}

void ReadOnlyHashIndexTranslator::setPos(int64_t pos) {
    hashIndex_ = pos / digestSize_;
    level_ = hashIndexToLevel(hashIndex_);
    levelIndex_ = hashIndex_ - levelOffsets_[level_];
}

}  // namespace thex
