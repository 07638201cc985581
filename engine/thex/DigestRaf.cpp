/*
 * Turns both writes and full reads into calls on the tree builder, cut by digest into pieces of at
 * most segmentSize_ bytes.
 */
#include "thex/DigestRaf.h"

#include "thex/HashTreeBuilder.h"

#include "platform/Exception.h"

namespace thex {

DigestRaf::DigestRaf(std::shared_ptr<io::Raf> link, std::shared_ptr<HashTreeBuilder> builder, int32_t segmentSize)
    : io::FilterRaf(std::move(link)), builder_(std::move(builder)), segmentSize_(segmentSize) {
    if (segmentSize <= 0) throw platform::IllegalArgumentException("Segment size must be non-zero");
    if (!builder_) throw platform::NullPointerException("builder");
}

void DigestRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    setIoOccured();
    digest(pos, b, off, len);
}

void DigestRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    IoLockGuard g(*this);
    setIoOccured();
    // The link may return fewer bytes than asked for, so the read repeats until len is reached.
    // The builder gets nothing before that, so an early end of the link leaves it untouched.
    for (int32_t done = 0; done < len;) {
        const int32_t n = link()->seekAndRead(pos + done, b, off + done, len - done);
        if (n < 0) throw platform::EOFException("Could not read unhashed data");
        done += n;
    }
    digest(pos, b, off, len);
}

int32_t DigestRaf::seekAndRead(int64_t, uint8_t*, int32_t, int32_t) {
    throw platform::UnsupportedOperationException("Only seekAndReadFully is supported by this implementation");
}

void DigestRaf::digest(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    if (len < 0 || off < 0) throw platform::IndexOutOfBoundsException("Bad slice to digest");
    int32_t done = 0;
    // Pieces are cut from pos onward with no alignment, so callers pass a segment start. With a
    // segment size of 1024, 2500 bytes go out as 1024, 1024 and 452.
    while (len - done >= segmentSize_) {
        builder_->write(pos + done, b, off + done, segmentSize_);
        done += segmentSize_;
    }
    if (len > done) builder_->write(pos + done, b, off + done, len - done);
}

}  // namespace thex
