#include "io/AutoCloseInputStream.h"

#include "platform/Exception.h"

namespace io {

AutoCloseInputStream::AutoCloseInputStream(std::shared_ptr<platform::InputStream> in)
    : BetterFilterInputStream(std::move(in)) {}

int32_t AutoCloseInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    if (manuallyClosed_) throw platform::IOException("Stream closed");
    if (autoClosed_) return -1;
    int32_t rc = in_->read(b, off, len);
    if (rc == -1) {
        try {
            in_->close();
        } catch (const platform::IOException&) {
            // Kept instead of thrown, so the reader still gets its -1.
            closeException_ = std::current_exception();
        }
        autoClosed_ = true;
    }
    return rc;
}

int64_t AutoCloseInputStream::skip(int64_t n) {
    // The inner stream is closed by now, so it is not asked.
    if (autoClosed_ && !manuallyClosed_) return 0;
    return in_->skip(n);
}

int32_t AutoCloseInputStream::available() {
    if (autoClosed_ && !manuallyClosed_) return 0;
    return in_->available();
}

std::optional<FileRegionSource::Region> AutoCloseInputStream::takeFileRegion() {
    if (manuallyClosed_ || autoClosed_) return std::nullopt;
    auto* source = fileRegionSourceOf(in_.get());
    if (!source) return std::nullopt;
    auto region = source->takeFileRegion();
    if (!region) return std::nullopt;
    try {
        in_->close();
    } catch (const platform::IOException&) {
        closeException_ = std::current_exception();
    }
    autoClosed_ = true;
    return region;
}

void AutoCloseInputStream::close() {
    if (manuallyClosed_) in_->close();
    manuallyClosed_ = true;
    if (closeException_) std::rethrow_exception(closeException_);
    if (!autoClosed_) in_->close();
}

}  // namespace io
