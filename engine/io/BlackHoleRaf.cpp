/*
 * Simulates a file by tracking just its length, mode and closed flag. Writes raise the length, and
 * reads work out from it how many bytes to report, leaving the caller's array as it was. One
 * monitor, also handed out as the io lock, guards this state.
 */
#include "io/BlackHoleRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace io {

namespace {

// The array pointer is not checked, since no operation here touches it.
void checkRequest(int64_t pos, int32_t off, int32_t len) {
    if (pos < 0) throw platform::IOException("Negative seek offset");
    if (off < 0 || len < 0)
        throw platform::IndexOutOfBoundsException("off=" + std::to_string(off) + ",len=" + std::to_string(len));
}

}  // namespace

BlackHoleRaf::BlackHoleRaf(std::string mode)
    : lock_(std::make_shared<platform::Monitor>()), mode_(std::move(mode)) {}

void BlackHoleRaf::setReadOnly() {
    platform::Synchronized sync(*lock_);
    mode_ = "r";
}

void BlackHoleRaf::setLength(int64_t newLength) {
    if (newLength < 0) throw platform::IOException("Negative length");
    platform::Synchronized sync(*lock_);
    fileSize_ = newLength;
}

void BlackHoleRaf::seekAndWrite(int64_t pos, const uint8_t*, int32_t off, int32_t len) {
    checkRequest(pos, off, len);
    // Tested by subtraction because pos + len could overflow; past this line the sum below fits in
    // 64 bits.
    if (pos > INT64_MAX - len) throw platform::IOException("File too large");
    platform::Synchronized sync(*lock_);
    fileSize_ = std::max(fileSize_, pos + len);
}

// Checks the arguments but not the length, so a range beyond the end does not fail.
void BlackHoleRaf::seekAndReadFully(int64_t pos, uint8_t*, int32_t off, int32_t len) { checkRequest(pos, off, len); }

int32_t BlackHoleRaf::seekAndRead(int64_t pos, uint8_t*, int32_t off, int32_t len) {
    checkRequest(pos, off, len);
    // Comes before the end test, so an empty read gives 0 even at the end.
    if (len == 0) return 0;
    platform::Synchronized sync(*lock_);
    if (pos >= fileSize_) return -1;
    // With length 100, a read of 20 at position 90 reports 10.
    return static_cast<int32_t>(std::min<int64_t>(len, fileSize_ - pos));
}

void BlackHoleRaf::renameTo(const std::filesystem::path&) {}

int64_t BlackHoleRaf::length() {
    platform::Synchronized sync(*lock_);
    return fileSize_;
}

bool BlackHoleRaf::isClosed() {
    platform::Synchronized sync(*lock_);
    return closed_;
}

std::string BlackHoleRaf::getMode() {
    platform::Synchronized sync(*lock_);
    return mode_;
}

std::shared_ptr<platform::Monitor> BlackHoleRaf::getIoLock() { return lock_; }

std::optional<std::filesystem::path> BlackHoleRaf::getFile() { return std::nullopt; }

void BlackHoleRaf::deleteOnClose() {}

void BlackHoleRaf::close() {
    platform::Synchronized sync(*lock_);
    // Only recorded for isClosed; reads and writes do not look at it.
    closed_ = true;
}

std::string BlackHoleRaf::toString() const {
    platform::Synchronized sync(*lock_);
    return "BlackHoleRaf[mode=" + mode_ + ",length=" + std::to_string(fileSize_) + "]";
}

}  // namespace io
