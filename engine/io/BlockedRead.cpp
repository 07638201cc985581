/*
 * Checks a waiting reader's destination before writers copy into it.
 */
#include "io/BlockedRead.h"

#include "platform/Exception.h"

#include <string>

namespace io {

BlockedRead::Buffer::Buffer(uint8_t* b, int64_t arrayLength, int32_t off, int32_t len) : b(b), off(off), len(len) {
    // The sum is formed in 64 bits, so large off and len values cannot wrap past the check.
    if (off < 0 || len < 0 || static_cast<int64_t>(off) + len > arrayLength)
        throw platform::IndexOutOfBoundsException("b.length=" + std::to_string(arrayLength) +
                                                  ",off=" + std::to_string(off) + ",len=" + std::to_string(len));
}

}  // namespace io
