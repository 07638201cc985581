#include "io/FileRegionSource.h"

#include "io/AutoCloseInputStream.h"
#include "io/RafInputStream.h"
#include "io/RangeInputStream.h"
#include "platform/InputStream.h"

#include <algorithm>
#include <typeinfo>

namespace io {

void FileRegionSource::Region::narrow(int64_t skip, int64_t length) {
    skip = std::clamp<int64_t>(skip, 0, length_);
    offset_ += skip;
    // From offset 100 and length 50, narrow(20, 40) gives 120 and 30.
    length_ = std::min(length_ - skip, std::max<int64_t>(0, length));
}

FileRegionSource* fileRegionSourceOf(platform::InputStream* stream) {
    if (!stream) return nullptr;
    // The streams a cache hit hands out, known by their exact types: a cast
    // across to the sibling base walks the whole class graph, once per
    // stream of the chain on every hit.
    const std::type_info& type = typeid(*stream);
    if (type == typeid(AutoCloseInputStream)) return static_cast<AutoCloseInputStream*>(stream);
    if (type == typeid(RafInputStream)) return static_cast<RafInputStream*>(stream);
    if (type == typeid(RangeInputStream)) return static_cast<RangeInputStream*>(stream);
    return dynamic_cast<FileRegionSource*>(stream);
}

}  // namespace io
