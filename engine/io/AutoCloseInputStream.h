#pragma once
// Closes its inner stream as soon as the inner stream reports its end, so
// that whatever the inner stream holds (a reader slot of a running download)
// is released even by readers that never close. An error of that automatic
// close is kept and raised by the reader's own close.

#include "io/BetterFilterInputStream.h"
#include "io/FileRegionSource.h"

#include <exception>
#include <memory>

namespace io {

class AutoCloseInputStream : public BetterFilterInputStream, public FileRegionSource {
public:
    explicit AutoCloseInputStream(std::shared_ptr<platform::InputStream> in);

    using BetterFilterInputStream::read;
    // platform::IOException("Stream closed") after close; -1 after the
    // automatic close.
    int32_t read(uint8_t* b, int32_t off, int32_t len) override;
    // 0 once closed automatically (and not yet by hand).
    int64_t skip(int64_t n) override;
    int32_t available() override;
    // Raises the error of the automatic close, if there was one (on every
    // call); otherwise closes the inner stream unless that happened already.
    void close() override;
    // The inner stream's region; the inner stream is at its end then and is
    // closed as at the end of a read.
    std::optional<Region> takeFileRegion() override;

    bool isAutoClosed() const { return autoClosed_; }
    bool isManuallyClosed() const { return manuallyClosed_; }

private:
    std::exception_ptr closeException_;
    bool autoClosed_ = false;
    bool manuallyClosed_ = false;
};

}  // namespace io
