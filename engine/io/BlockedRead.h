#pragma once
// One reader of a CommitRaf waiting for bytes to be committed: the range it
// waits for (starting at its read position), the bytes of that range that
// writers have already copied into its array, and the array itself. Writers
// deliver straight into the array, so the reader need not read the bytes back
// once they are committed. Lives on the waiting reader's stack, registered
// with the file only while it waits; read and changed under the io lock.

#include "util/Range.h"
#include "util/RangeSet.h"

#include <cstdint>

namespace io {

class BlockedRead {
public:
    // The reader's destination: len bytes at b[off...].
    class Buffer {
    public:
        // platform::IndexOutOfBoundsException "b.length=<n>,off=<off>,len=<len>"
        // when off or len is negative or they run past the array's arrayLength
        // bytes.
        Buffer(uint8_t* b, int64_t arrayLength, int32_t off, int32_t len);

        uint8_t* b;
        int32_t off;
        int32_t len;
    };

    BlockedRead(const util::Range& range, const Buffer& buffer) : range(range), buffer(buffer) {}

    util::Range range;
    util::RangeSet filled;
    Buffer buffer;
};

}  // namespace io
