#pragma once
// A stream handed out by an InputStreamTracker: a plain filter over the
// reader's stream (every operation goes to the inner stream) whose first
// close also counts it closed at the tracker and fires accessorClosed.
//
// A stream dropped without close is closed by its destructor, so an abandoned
// reader still leaves the count; failures of that close are logged.
//
// It passes the bytes on unchanged, so it offers the inner stream's file
// region as its own.

#include "io/FileRegionSource.h"
#include "io/InputStreamTracker.h"
#include "platform/InputStream.h"
#include "platform/Monitor.h"

#include <cstdint>
#include <memory>

namespace io {

class TrackedInputStream : public platform::InputStream, public FileRegionSource {
public:
    ~TrackedInputStream() override;
    TrackedInputStream(const TrackedInputStream&) = delete;
    TrackedInputStream& operator=(const TrackedInputStream&) = delete;

    using platform::InputStream::read;
    int32_t read() override;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;
    void reset() override;
    bool markSupported() override;
    void mark(int32_t readLimit) override;
    int32_t available() override;

    // The first call closes the inner stream, then counts this stream closed
    // and fires accessorClosed, also when the inner close fails; that failure
    // is raised afterwards. Later calls do nothing.
    void close() override;

    // The inner stream's region when it offers one; none once closed. The
    // stream stays counted open until its close, as after a read to the end.
    std::optional<Region> takeFileRegion() override;

    bool isClosed() const;
    const std::shared_ptr<platform::InputStream>& getIn() const { return in_; }

private:
    friend class InputStreamTracker;
    TrackedInputStream(std::shared_ptr<platform::InputStream> in, std::shared_ptr<InputStreamTracker::Core> tracker);

    std::shared_ptr<platform::InputStream> in_;
    mutable platform::Monitor lock_;
    std::shared_ptr<InputStreamTracker::Core> tracker_;  // none once counted closed
    bool closed_ = false;
};

}  // namespace io
