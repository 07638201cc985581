#pragma once
// Finds, in the entries of an FLM index, the seekable position nearest to a
// target time or byte offset. The entries are taken to be in ascending
// order (the search stops at the first one at or past the target); of the
// two around the target the nearer wins, a tie the later one. Stateless.

#include "flv/FlvSeekablePosition.h"
#include "platform/InputStream.h"

#include <cstdint>
#include <optional>

namespace flv {

class FlvSeekablePositionSeeker {
public:
    FlvSeekablePositionSeeker() = delete;

    // Reads entries from in's current position. By timestamp a negative
    // target gives the first entry and one above 2^32 - 1 the last. None
    // when there is no whole entry. NullPointerException "Null input
    // stream"; an entry with a negative position fails with
    // IllegalArgumentException; I/O failures pass.
    static std::optional<FlvSeekablePosition> seek(platform::InputStream* in, int64_t target, bool byTimestamp);
};

}  // namespace flv
