#pragma once
// An output stream that collects its bytes in memory.

#include "platform/OutputStream.h"

#include <string>
#include <vector>

namespace platform {

class ByteArrayOutputStream : public OutputStream {
public:
    using OutputStream::write;
    void write(const uint8_t* buf, int32_t off, int32_t len) override;
    const std::vector<uint8_t>& bytes() const { return buf_; }
    std::string toString() const { return std::string(buf_.begin(), buf_.end()); }
    size_t size() const { return buf_.size(); }
    void reset() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace platform
