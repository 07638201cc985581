/*
 * Stores an offset and a time and throws from the constructor when either is negative, so code
 * that holds a position needs no sign checks of its own.
 */
#include "flv/FlvSeekablePosition.h"

#include "platform/Exception.h"

namespace flv {

FlvSeekablePosition::FlvSeekablePosition(int64_t pos, int32_t timestamp) : pos_(pos), timestamp_(timestamp) {
    if (pos < 0) throw platform::IllegalArgumentException("Seekable positions must be non-negative");
    if (timestamp < 0) throw platform::IllegalArgumentException("Seekable timestamps must be non-negative");
}

std::string FlvSeekablePosition::toString() const {
    return "pos=" + std::to_string(pos_) + ":ts=" + std::to_string(timestamp_);
}

}  // namespace flv
