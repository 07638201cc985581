#pragma once
// An input stream over another with a buffer of bytes "unread" back into it:
// the next reads deliver pushed-back bytes first, most recently pushed first
// (unread of an array puts it back so that it reads again in its order).

#include "platform/InputStream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class PushbackInputStream : public InputStream {
public:
    // NullPointerException for a missing source; IllegalArgumentException for
    // a size of 0 or less.
    PushbackInputStream(std::shared_ptr<InputStream> in, int32_t size);

    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int32_t read() override;
    // Pushes buf[off, off + len) back. IOException "Push back buffer is full"
    // when it does not fit (nothing is pushed back then).
    void unread(const uint8_t* buf, int32_t off, int32_t len);
    void unread(int32_t b);
    int64_t skip(int64_t n) override;
    int32_t available() override;
    void close() override;
    // The bytes the buffer can take now.
    int32_t pushBackRoom() const { return pos_; }

private:
    void ensureOpen() const;

    std::shared_ptr<InputStream> in_;
    std::vector<uint8_t> buf_;
    // buf_[pos_, size) holds the pushed-back bytes.
    int32_t pos_;
    bool closed_ = false;
};

}  // namespace platform
