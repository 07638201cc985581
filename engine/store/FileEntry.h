#pragma once
// A cached content file: its size, the byte ranges present in it and a way
// to read it. The values of the file stores.

#include "util/RangeSet.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class InputStream;
}

namespace store {

class FileEntry {
public:
    virtual ~FileEntry() = default;

    // The byte ranges present in the file: a copy the caller owns.
    virtual util::RangeSet getAvailableBytes() = 0;
    // The full size of the content; -1 while it is not known.
    virtual int64_t getFileSize() = 0;
    // A new stream over the file's bytes from position 0, which the caller
    // closes; platform::IOException when the file cannot be opened.
    virtual std::shared_ptr<platform::InputStream> openStream() = 0;
    virtual std::string toString() const = 0;
};

}  // namespace store
