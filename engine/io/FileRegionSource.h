#pragma once
// A stream whose remaining bytes lie, final, in one file on disk, so that a
// server can hand them from the page cache straight to its socket instead of
// copying them through the stream. Streams that only pass bytes on (a range,
// the automatic close) offer their inner stream's region narrowed to what
// they would deliver; a stream that changes or paces the bytes offers none.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace platform {
class InputStream;
}

namespace io {

class FileRegionSource {
public:
    // length bytes of an open descriptor from offset, kept open by hold for
    // as long as the region lives.
    class Region {
    public:
        Region(int fd, std::shared_ptr<const void> hold, int64_t offset, int64_t length)
            : fd_(fd), hold_(std::move(hold)), offset_(offset), length_(length) {}

        int fd() const { return fd_; }
        int64_t offset() const { return offset_; }
        int64_t length() const { return length_; }
        // The same descriptor, narrowed: skip bytes off the front, at most
        // length bytes kept.
        void narrow(int64_t skip, int64_t length);

    private:
        int fd_;
        std::shared_ptr<const void> hold_;
        int64_t offset_;
        int64_t length_;
    };

    virtual ~FileRegionSource() = default;

    // The rest of the stream as a region of a file, or none: then nothing
    // changed and the stream reads on as before. A region taken moves the
    // stream to its end; the caller sends the region instead of reading.
    virtual std::optional<Region> takeFileRegion() = 0;
};

// The stream as a file region source, or null when it is none (or null).
FileRegionSource* fileRegionSourceOf(platform::InputStream* stream);

}  // namespace io
