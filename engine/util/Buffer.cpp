/*
 * Checks a byte window against its array once, at construction, so that comparing and printing can
 * index the bytes without further checks.
 */
#include "util/Buffer.h"

#include "platform/Exception.h"

#include <algorithm>

namespace util {

namespace {

int32_t lengthOf(std::span<uint8_t> b) {
    // Offsets and lengths are int32_t, so a larger array could not be described; refusing it also
    // keeps the cast below exact.
    if (b.size() > static_cast<size_t>(INT32_MAX))
        throw platform::IllegalArgumentException("Buffer arrays are limited to 2147483647 bytes");
    return static_cast<int32_t>(b.size());
}

}  // namespace

Buffer::Buffer(std::span<uint8_t> b, int32_t off, int32_t len) : b_(b), off_(off), len_(len) {
    const int32_t length = lengthOf(b);
    // off + len in 64 bits: two large ints must not wrap past the check.
    if (len < 0 || off < 0 || static_cast<int64_t>(length) < static_cast<int64_t>(off) + len)
        throw platform::IndexOutOfBoundsException("b.length=" + std::to_string(length) + ",off=" + std::to_string(off) +
                                                  ",len=" + std::to_string(len));
}

Buffer::Buffer(std::span<uint8_t> b) : Buffer(b, 0, lengthOf(b)) {}

bool Buffer::operator==(const Buffer& other) const {
    // Must come first: std::equal gets no end for the second range and would read past a shorter
    // one.
    if (len_ != other.len_) return false;
    auto mine = bytes();
    auto theirs = other.bytes();
    return std::equal(mine.begin(), mine.end(), theirs.begin());
}

std::string Buffer::toString() const {
    std::string text = "Buffer{length: " + std::to_string(len_) + "; offset: " + std::to_string(off_) + "; ";
    // off_ + len_ cannot overflow, as the constructor keeps it within the array's int32_t length.
    for (int32_t i = off_; i < off_ + len_; ++i) {
        if (i != off_) text += ", ";
        text += std::to_string(i) + ": " + std::to_string(static_cast<int8_t>(b_[static_cast<size_t>(i)]));
    }
    return text + "}";
}

}  // namespace util
