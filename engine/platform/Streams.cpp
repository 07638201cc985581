/*
 * Supplies default behaviour for the byte streams and the bodies of the in-memory pair. The
 * defaults for single bytes and for skip go through the virtual array read or write, so they
 * follow whatever a subclass does there. The in-memory input moves an index through its buffer,
 * and the output appends to one.
 */
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {
void checkRange(size_t size, int32_t off, int32_t len) {
    // The sign tests come first, so the casts see no negative value, and the sum in size_t cannot
    // overflow as it could in int32_t.
    if (off < 0 || len < 0 || static_cast<size_t>(off) + static_cast<size_t>(len) > size)
        throw IndexOutOfBoundsException("offset " + std::to_string(off) + ", length " +
                                        std::to_string(len));
}
}  // namespace

int64_t InputStream::skip(int64_t n) {
    if (n <= 0) return 0;
    uint8_t scratch[2048];
    int64_t left = n;
    while (left > 0) {
        // Skips by reading into scratch and dropping the bytes: 5000 takes reads of at most 2048,
        // 2048 and 904. A result below n means the stream ended.
        int32_t got = read(scratch, 0, static_cast<int32_t>(std::min<int64_t>(left, sizeof scratch)));
        if (got < 0) break;
        left -= got;
    }
    return n - left;
}

void InputStream::reset() { throw IOException("mark/reset not supported"); }

int32_t InputStream::read() {
    uint8_t b = 0;
    // A stream that keeps answering a one-byte read with nothing is broken;
    // give up rather than spin forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int32_t got = read(&b, 0, 1);
        if (got < 0) return -1;
        // b is unsigned, so the result is 0 to 255 and cannot be confused with -1.
        if (got >= 1) return b;
    }
    throw IOException("no byte after 1000 one-byte reads that returned nothing");
}

void OutputStream::write(int32_t b) {
    uint8_t byte = static_cast<uint8_t>(b);
    write(&byte, 0, 1);
}

int32_t ByteArrayInputStream::read(uint8_t* buf, int32_t off, int32_t len) {
    if (len < 0 || off < 0) throw IndexOutOfBoundsException("offset " + std::to_string(off));
    if (len == 0) return 0;
    if (pos_ >= buf_.size()) return -1;
    size_t n = std::min(buf_.size() - pos_, static_cast<size_t>(len));
    std::memcpy(buf + off, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
}

int64_t ByteArrayInputStream::skip(int64_t n) {
    if (n <= 0) return 0;
    size_t k = std::min<size_t>(buf_.size() - pos_, static_cast<size_t>(n));
    pos_ += k;
    return static_cast<int64_t>(k);
}

void ByteArrayOutputStream::write(const uint8_t* buf, int32_t off, int32_t len) {
    // Called only when it is bound to throw. The length of buf is unknown here, so the caller must
    // ensure that off + len lies within it.
    if (off < 0 || len < 0) checkRange(0, off, len);
    buf_.insert(buf_.end(), buf + off, buf + off + len);
}

}  // namespace platform
