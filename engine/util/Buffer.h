#pragma once
// A view of part of a byte array, [off, off + len), whose bounds are checked
// once at construction. The bytes belong to the caller and must outlive the view.

#include <cstdint>
#include <span>
#include <string>

namespace util {

class Buffer {
public:
    // platform::IndexOutOfBoundsException "b.length=<n>,off=<off>,len=<len>"
    // when len < 0, off < 0 or the array is shorter than off + len.
    Buffer(std::span<uint8_t> b, int32_t off, int32_t len);
    // The whole array.
    explicit Buffer(std::span<uint8_t> b);

    std::span<uint8_t> getB() const { return b_; }
    int32_t getOff() const { return off_; }
    int32_t getLen() const { return len_; }
    // The covered bytes.
    std::span<uint8_t> bytes() const { return b_.subspan(static_cast<size_t>(off_), static_cast<size_t>(len_)); }

    // Same length and same covered bytes; arrays and offsets may differ.
    bool operator==(const Buffer& other) const;

    // "Buffer{length: 2; offset: 1; 1: -1, 2: 5}": each covered index with
    // its byte as a signed decimal.
    std::string toString() const;

private:
    std::span<uint8_t> b_;
    int32_t off_;
    int32_t len_;
};

}  // namespace util
