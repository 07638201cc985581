#pragma once
// The file-entry factory the engine installs: plain entries over content
// files, and anti-hole files over them for writing. Has no state.

#include "store/FileEntryFactory.h"

namespace store {

class SimpleFileEntryFactory : public FileEntryFactory {
public:
    // A FileEntryImpl over exactly these three.
    std::shared_ptr<FileEntry> createFileEntry(const std::filesystem::path& file, util::RangeSet available,
                                               int64_t size) override;
    // Creates the file's directory with every missing ancestor
    // (platform::IOException "Unable to create directory: " + dir when it
    // still is not there) and returns an anti-hole file holding at most 32768
    // bytes over the file in mode "rw", opened on first use. The available
    // bytes and the size are not used.
    std::shared_ptr<io::Raf> createRaf(const std::filesystem::path& file, const util::RangeSet& available,
                                       int64_t size) override;

    static constexpr int32_t MAX_BUFFER_SIZE = 32768;
};

}  // namespace store
