/*
 * Clamps both arguments so that a narrowed region never reaches outside the old one.
 */
#include "io/FileRegionSource.h"

#include <algorithm>

namespace io {

void FileRegionSource::Region::narrow(int64_t skip, int64_t length) {
    skip = std::clamp<int64_t>(skip, 0, length_);
    offset_ += skip;
    // From offset 100 and length 50, narrow(20, 40) gives 120 and 30.
    length_ = std::min(length_ - skip, std::max<int64_t>(0, length));
}

}  // namespace io
