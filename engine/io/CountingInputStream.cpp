/*
 * Passes reads and skips to the inner stream and adds only positive results, so an end-of-stream
 * -1 leaves the count as it was.
 */
#include "io/CountingInputStream.h"

namespace io {

CountingInputStream::CountingInputStream(std::shared_ptr<platform::InputStream> in, bool countSkips)
    : BetterFilterInputStream(std::move(in)), countSkips_(countSkips) {}

int32_t CountingInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    int32_t rc = in_->read(b, off, len);
    if (rc > 0) count_ += rc;
    return rc;
}

int64_t CountingInputStream::skip(int64_t n) {
    int64_t skipped = in_->skip(n);
    if (countSkips_ && skipped > 0) count_ += skipped;
    return skipped;
}

}  // namespace io
