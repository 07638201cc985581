#include "io/RangeInputStream.h"

#include "io/AutoCloseInputStream.h"
#include "io/RafInputStream.h"
#include "io/TrackedInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/FileUtil.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>

namespace io {

namespace {
// The number of bytes a range delivers; an open top delivers to the end.
int64_t deliverable(const util::Range& range) {
    return range.isMaxPosInf() ? std::numeric_limits<int64_t>::max() : range.size();
}
log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.RangeInputStream");
    return log;
}

// The file reader under streams that hand its bytes on one for one, or null
// when another kind of stream (one that schedules, paces or changes bytes)
// or a closed one is in between.
const RafInputStream* fileReaderBelow(const platform::InputStream* in) {
    while (in) {
        if (const auto* reader = dynamic_cast<const RafInputStream*>(in)) return reader;
        if (const auto* autoClose = dynamic_cast<const AutoCloseInputStream*>(in)) {
            if (autoClose->isAutoClosed() || autoClose->isManuallyClosed()) return nullptr;
            in = autoClose->getIn().get();
        } else if (const auto* tracked = dynamic_cast<const TrackedInputStream*>(in)) {
            if (tracked->isClosed()) return nullptr;
            in = tracked->getIn().get();
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

// The next length bytes of the reader's file, when they are all committed
// and on disk.
std::optional<FileRegionSource::Region> committedRegionBelow(const RafInputStream* reader, int64_t length) {
    if (!reader || !reader->getRaf() || length <= 0) return std::nullopt;
    const int64_t pos = reader->getPos();
    // Tested by subtraction because pos + length itself could overflow; past this line the sum
    // compared with the file size is exact.
    if (pos < 0 || pos > std::numeric_limits<int64_t>::max() - length) return std::nullopt;
    try {
        Raf::HeldDescriptor held = reader->getRaf()->committedFile(pos, length);
        if (!held.hold) return std::nullopt;
        // The size is taken from the held descriptor, so it belongs to the same open file that the
        // region will refer to.
        struct stat st {};
        if (::fstat(held.fd, &st) != 0 || st.st_size < pos + length) return std::nullopt;
        return FileRegionSource::Region(held.fd, std::move(held.hold), pos, length);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "No committed file region: " << platform::describe(e));
        return std::nullopt;
    }
}

}  // namespace

RangeInputStream::RangeInputStream(std::shared_ptr<platform::InputStream> in,
                                   std::optional<util::Range> range)
    : BetterFilterInputStream(std::move(in)), next_(range) {
    if (next_) {
        if (next_->isMinNegInf())
            throw platform::IllegalArgumentException("range must be bounded below: " +
                                                     next_->toString());
        // Set before anything is skipped, so available() is capped by the range from the start.
        // Without a range both counters stay 0 and a read returns -1.
        totalLeft_ = deliverable(*next_);
    }
}

int32_t RangeInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    if (off < 0 || len < 0) throw platform::IndexOutOfBoundsException();
    if (len == 0) return 0;
    if (currentLeft_ == 0 && !prepareNextRange()) return -1;

    int32_t c = static_cast<int32_t>(std::min<int64_t>(len, currentLeft_));
    int32_t rc = in_->read(b, off, c);
    if (rc < 0) {
        // An open range ends where the inner stream ends. Zeroing the counters makes later reads
        // return -1 without asking the inner stream again.
        if (current_->isMaxPosInf()) {
            currentLeft_ = 0;
            totalLeft_ = 0;
            return -1;
        }
        throw platform::EOFException("range=" + current_->toString() + ", len=" + std::to_string(len) +
                                     ", currentLeft=" + std::to_string(currentLeft_) +
                                     ", off=" + std::to_string(off) + ", c=" + std::to_string(c));
    }
    currentLeft_ -= rc;
    totalLeft_ -= rc;
    return rc;
}

bool RangeInputStream::prepareNextRange() {
    if (!next_) return false;
    // Before the first range the previous end counts as -1, so the gap equals the range's first
    // position: for 100-199 it is 100 - (-1) - 1 = 100 bytes, and currentLeft_ then becomes 100.
    int64_t previousEnd = current_ ? current_->getMax() : -1;
    current_ = next_;
    next_.reset();
    // Computed wide: the first byte may sit anywhere in the 64-bit space.
    __int128 gap = static_cast<__int128>(current_->getMin()) - previousEnd - 1;
    if (gap > 0)
        util::FileUtil::skipFully(*in_, static_cast<int64_t>(
                                            std::min<__int128>(gap, std::numeric_limits<int64_t>::max())));
    currentLeft_ = deliverable(*current_);
    return true;
}

int64_t RangeInputStream::skip(int64_t n) {
    if (n <= 0) return 0;
    if (currentLeft_ == 0 && !prepareNextRange()) return 0;
    int64_t wanted = std::min(n, currentLeft_);
    // Clamped because a negative count, or one above what was asked for, would push the counters
    // out of step with the range.
    int64_t skipped = std::clamp<int64_t>(in_->skip(wanted), 0, wanted);
    currentLeft_ -= skipped;
    totalLeft_ -= skipped;
    return skipped;
}

std::optional<FileRegionSource::Region> RangeInputStream::takeFileRegion() {
    auto* source = fileRegionSourceOf(in_.get());
    const RafInputStream* reader = source ? nullptr : fileReaderBelow(in_.get());
    if (!source && !reader) return std::nullopt;
    if (currentLeft_ == 0 && !prepareNextRange()) return std::nullopt;
    auto region = source ? source->takeFileRegion() : std::nullopt;
    if (!region && !current_->isMaxPosInf()) {
        // The streams below stay where they are: this stream is at its end,
        // and they go with its close.
        if (!reader) reader = fileReaderBelow(in_.get());
        region = committedRegionBelow(reader, currentLeft_);
        if (region) {
            currentLeft_ = 0;
            totalLeft_ = 0;
        }
        return region;
    }
    if (!region) return std::nullopt;
    if (!current_->isMaxPosInf() && region->length() < currentLeft_)
        throw platform::EOFException("range=" + current_->toString() + ", currentLeft=" +
                                     std::to_string(currentLeft_) + ", file has " + std::to_string(region->length()));
    region->narrow(0, currentLeft_);
    currentLeft_ = 0;
    totalLeft_ = 0;
    return region;
}

int32_t RangeInputStream::available() {
    return static_cast<int32_t>(std::min<int64_t>(in_->available(), totalLeft_));
}

}  // namespace io
