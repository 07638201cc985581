/*
 * Owns its bytes and keeps its place as an index into them, so going back only restores a saved
 * index.
 */
#pragma once
// An input stream over bytes held in memory; supports mark and reset.

#include "platform/InputStream.h"

#include <string_view>
#include <vector>

namespace platform {

class ByteArrayInputStream : public InputStream {
public:
    explicit ByteArrayInputStream(std::vector<uint8_t> bytes) : buf_(std::move(bytes)) {}
    explicit ByteArrayInputStream(std::string_view bytes) : buf_(bytes.begin(), bytes.end()) {}

    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;
    // Relies on pos_ <= buf_.size(); the unsigned difference would wrap otherwise.
    int32_t available() override { return static_cast<int32_t>(buf_.size() - pos_); }
    bool markSupported() override { return true; }
    // The read limit is ignored: the bytes stay in memory, so a mark cannot expire.
    void mark(int32_t) override { mark_ = pos_; }
    void reset() override { pos_ = mark_; }

private:
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    // Starts at 0, so reset() without a mark returns to the first byte.
    size_t mark_ = 0;
};

}  // namespace platform
