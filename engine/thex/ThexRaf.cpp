/*
 * Splits each write between the underlying link and the tree file according to the mode, and picks
 * the matching read path. The tree file is reached through a weak pointer that is locked for each
 * use, so once it is gone its part of the work is skipped.
 */
#include "thex/ThexRaf.h"

#include "thex/ThexConstants.h"
#include "thex/ThexFile.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

namespace thex {

namespace {
// Has no content; a separately allocated instance gives each file a distinct address to serve as
// its key.
struct KeyTag {};
}  // namespace

ThexRaf::ThexRaf(std::shared_ptr<io::Raf> link, std::weak_ptr<ThexFile> thexFile, int32_t mode)
    : io::CommitRaf(std::move(link)), thexFile_(std::move(thexFile)), mode_(mode),
      key_(std::make_shared<const KeyTag>()) {}

void ThexRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    // Held across both steps, so the link and the tree see writes in the same order.
    IoLockGuard g(*this);
    if (mode_ != ThexConstants::MODE_READ_ONLY) {
        io::CommitRaf::seekAndWrite(pos, b, off, len);
    } else {
        // This branch bypasses the base class write, so the stored failure and the slice bounds
        // are checked here.
        checkException();
        if (off < 0 || len < 0) throw platform::IndexOutOfBoundsException();
    }
    if (const auto file = thexFile_.lock()) file->write(pos, b, off, len);
}

int32_t ThexRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    if (mode_ == ThexConstants::MODE_READ_ONLY) return io::CommitRaf::seekAndRead(pos, b, off, len);
    // Names the FilterRaf version explicitly to step over the CommitRaf override.
    return io::FilterRaf::seekAndRead(pos, b, off, len);
}

void ThexRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    if (mode_ == ThexConstants::MODE_READ_ONLY) {
        io::CommitRaf::seekAndReadFully(pos, b, off, len);
        return;
    }
    io::FilterRaf::seekAndReadFully(pos, b, off, len);
}

void ThexRaf::setException(std::exception_ptr e) {
    io::CommitRaf::setException(e);
    if (const auto file = thexFile_.lock()) file->setDownloadFailure(e);
}

}  // namespace thex
