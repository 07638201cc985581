#include "io/FileRegionSource.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace io {

FileRegionSource::Region::~Region() {
    if (fd_ >= 0) ::close(fd_);
}

FileRegionSource::Region::Region(Region&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileRegionSource::Region& FileRegionSource::Region::operator=(Region&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        offset_ = other.offset_;
        length_ = other.length_;
    }
    return *this;
}

void FileRegionSource::Region::narrow(int64_t skip, int64_t length) {
    skip = std::clamp<int64_t>(skip, 0, length_);
    offset_ += skip;
    length_ = std::min(length_ - skip, std::max<int64_t>(0, length));
}

}  // namespace io
