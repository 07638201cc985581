#pragma once
// Makes the file entries of stored files and the writable files that
// downloads fill.

#include "store/FileEntry.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace io {
class Raf;
}

namespace store {

class FileEntryFactory {
public:
    virtual ~FileEntryFactory() = default;

    virtual std::shared_ptr<FileEntry> createFileEntry(const std::filesystem::path& file, util::RangeSet available,
                                                       int64_t size) = 0;
    // A writable random-access file for the content; platform::IOException
    // when it cannot be made.
    virtual std::shared_ptr<io::Raf> createRaf(const std::filesystem::path& file, const util::RangeSet& available,
                                               int64_t size) = 0;
};

}  // namespace store
