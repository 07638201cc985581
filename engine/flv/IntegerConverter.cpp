/*
 * Reads big-endian integers of 3, 4 and 8 bytes through one bounds-checked helper; the public
 * functions differ in width and in how the result becomes signed.
 */
#include "flv/IntegerConverter.h"

#include "platform/Exception.h"

#include <string>

namespace flv {

namespace {

uint64_t readBigEndian(const uint8_t* buf, size_t length, size_t off, size_t width) {
    // Testing off against length first keeps the unsigned subtraction from wrapping. In a 16-byte
    // buffer, width 4 fits at offset 12 but not at 13.
    if (!buf || off > length || length - off < width)
        throw platform::IndexOutOfBoundsException("Index " + std::to_string(off) + " with width " +
                                                  std::to_string(width) + " outside an array of " +
                                                  std::to_string(length) + " bytes");
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits: 01 02 03 becomes 0x010203, or 66051.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | buf[off + i];
    return v;
}

}  // namespace

int32_t IntegerConverter::toInt3(const uint8_t* buf, size_t length, size_t off) {
    return static_cast<int32_t>(readBigEndian(buf, length, off, 3));
}

int32_t IntegerConverter::toInt4(const uint8_t* buf, size_t length, size_t off) {
    // The value is cut to 32 bits and then taken as signed, so FF FF FF FF gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(readBigEndian(buf, length, off, 4)));
}

int64_t IntegerConverter::toInt8(const uint8_t* buf, size_t length, size_t off) {
    // A set top bit gives a negative result, which a seekable position then refuses as an offset.
    return static_cast<int64_t>(readBigEndian(buf, length, off, 8));
}

}  // namespace flv
