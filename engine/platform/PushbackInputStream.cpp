/*
 * Serves reads from a fixed buffer that fills from its end downwards, and falls through to the
 * wrapped stream once that buffer is drained. unread moves pos_ down while the reads and skip move
 * it up, so pos_ is both the index of the next pushed-back byte and the room left. Reads, unread,
 * skip and available refuse to work once the stream is closed.
 */
#include "platform/PushbackInputStream.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform {

PushbackInputStream::PushbackInputStream(std::shared_ptr<InputStream> in, int32_t size) : in_(std::move(in)) {
    if (!in_) throw NullPointerException("in is null");
    if (size <= 0) throw IllegalArgumentException("size <= 0");
    buf_.resize(static_cast<size_t>(size));
    // Starts at the end: nothing is pushed back yet and the whole buffer is free.
    pos_ = size;
}

void PushbackInputStream::ensureOpen() const {
    if (closed_) throw IOException("Stream closed");
}

int32_t PushbackInputStream::read(uint8_t* buf, int32_t off, int32_t len) {
    ensureOpen();
    if (!buf) throw NullPointerException();
    if (off < 0 || len < 0) throw IndexOutOfBoundsException("offset " + std::to_string(off) + ", length " + std::to_string(len));
    if (len == 0) return 0;
    int32_t size = static_cast<int32_t>(buf_.size());
    int32_t avail = size - pos_;
    int32_t done = 0;
    if (avail > 0) {
        done = std::min(avail, len);
        std::memcpy(buf + off, buf_.data() + pos_, static_cast<size_t>(done));
        pos_ += done;
        off += done;
        len -= done;
    }
    if (len > 0) {
        int32_t n = in_->read(buf, off, len);
        // The source's end is held back while pushed-back bytes were copied: the caller gets their
        // count now and can meet -1 on a later call.
        if (n < 0) return done == 0 ? -1 : done;
        done += n;
    }
    return done;
}

int32_t PushbackInputStream::read() {
    ensureOpen();
    if (pos_ < static_cast<int32_t>(buf_.size())) return buf_[static_cast<size_t>(pos_++)];
    return in_->read();
}

void PushbackInputStream::unread(const uint8_t* buf, int32_t off, int32_t len) {
    ensureOpen();
    if (off < 0 || len < 0) throw IndexOutOfBoundsException("offset " + std::to_string(off) + ", length " + std::to_string(len));
    // Tested before pos_ moves, so a refusal changes nothing. With pos_ at 3, three bytes fit and
    // four are refused.
    if (len > pos_) throw IOException("Push back buffer is full");
    pos_ -= len;
    std::memcpy(buf_.data() + pos_, buf + off, static_cast<size_t>(len));
}

void PushbackInputStream::unread(int32_t b) {
    uint8_t c = static_cast<uint8_t>(b);
    unread(&c, 0, 1);
}

int64_t PushbackInputStream::skip(int64_t n) {
    ensureOpen();
    if (n <= 0) return 0;
    int64_t avail = static_cast<int64_t>(buf_.size()) - pos_;
    int64_t done = std::min(avail, n);
    pos_ += static_cast<int32_t>(done);
    if (done < n) done += in_->skip(n - done);
    return done;
}

int32_t PushbackInputStream::available() {
    ensureOpen();
    // Added in 64 bits, because the two counts together can exceed int32_t; the result is then
    // capped.
    int64_t total = static_cast<int64_t>(buf_.size()) - pos_ + in_->available();
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void PushbackInputStream::close() {
    if (closed_) return;
    // Set before the source is closed, so a repeated close does nothing even if that call throws.
    closed_ = true;
    in_->close();
}

}  // namespace platform
