#pragma once
// Big-endian integers read out of byte arrays, as FLV and FLM files write
// them. Each read checks that its bytes lie inside the array
// (platform::IndexOutOfBoundsException otherwise).

#include <cstddef>
#include <cstdint>

namespace flv {

class IntegerConverter {
public:
    IntegerConverter() = delete;

    // Unsigned 24-bit.
    static int32_t toInt3(const uint8_t* buf, size_t length, size_t off);
    // Signed 32-bit.
    static int32_t toInt4(const uint8_t* buf, size_t length, size_t off);
    // Signed 64-bit.
    static int64_t toInt8(const uint8_t* buf, size_t length, size_t off);
};

}  // namespace flv
