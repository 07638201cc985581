#include "io/RafInputStream.h"

#include "io/BetterFilterInputStream.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <chrono>
#include <sys/stat.h>
#include <limits>

namespace io {

namespace {
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.RafInputStream");
    return log;
}

constexpr int64_t SLOW_READ_MS = 1000;
}  // namespace

RafInputStream::RafInputStream(std::shared_ptr<Raf> raf, int64_t completeLength)
    : raf_(std::move(raf)), completeLength_(completeLength) {
    if (!raf_) throw platform::NullPointerException("raf");
}

void RafInputStream::checkOpen() const {
    if (!raf_) throw platform::IOException("InputStream already closed");
}

int32_t RafInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    checkOpen();
    // The clock is read only when the slow-read line could be written.
    const bool debug = logger()->isDebugEnabled();
    std::chrono::steady_clock::time_point start;
    if (debug) start = std::chrono::steady_clock::now();
    const int32_t n = raf_->seekAndRead(pos_, b, off, len);
    if (debug) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (took > SLOW_READ_MS)
            LOG4CXX_DEBUG(logger(), "Read of " << len << " at " << pos_ << " took " << took);
    }
    if (n >= 0) pos_ += n;
    return n;
}

int32_t RafInputStream::read() {
    checkOpen();
    return BetterFilterInputStream::readOneByte(*this, [this] { return raf_->toString(); });
}

int64_t RafInputStream::skip(int64_t n) {
    checkOpen();
    if (n <= 0) return 0;
    // The position saturates rather than overflow on absurd skips.
    pos_ = pos_ > std::numeric_limits<int64_t>::max() - n ? std::numeric_limits<int64_t>::max() : pos_ + n;
    return n;
}

std::optional<FileRegionSource::Region> RafInputStream::takeFileRegion() {
    if (!raf_ || completeLength_ < 0 || pos_ > completeLength_) return std::nullopt;
    try {
        // The chain names the descriptor only for committed bytes it holds
        // on disk, and keeps it open through a close, reopen or rename.
        Raf::HeldDescriptor held = raf_->committedFile(pos_, completeLength_ - pos_);
        if (!held.hold) return std::nullopt;
        // A chain holds back only writes beyond the end of the file on disk
        // (it keeps holes out); a file that long has every final byte.
        struct stat st {};
        if (::fstat(held.fd, &st) != 0 || st.st_size < completeLength_) return std::nullopt;
        Region region(held.fd, std::move(held.hold), pos_, completeLength_ - pos_);
        pos_ = completeLength_;
        return region;
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "No file region: " << e.what());
        return std::nullopt;
    }
}

void RafInputStream::close() { raf_.reset(); }

}  // namespace io
