#pragma once
// The file entry of a content file on disk, fixed at creation.

#include "store/FileEntry.h"
#include "util/RangeSet.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace store {

class FileEntryImpl : public FileEntry {
public:
    FileEntryImpl(std::filesystem::path f, util::RangeSet availBytes, int64_t fileSize);

    util::RangeSet getAvailableBytes() override { return availBytes_; }
    int64_t getFileSize() override { return fileSize_; }
    // Reads the file from position 0; closing the stream closes the file.
    // The file layer's platform::IOException when it cannot be opened (a
    // missing file: platform::FileNotFoundException).
    std::shared_ptr<platform::InputStream> openStream() override;
    // "FileEntryImpl[f=<path>,filesize=<size>,avail=<ranges>]"
    std::string toString() const override;

    const std::filesystem::path& getFile() const { return f_; }

private:
    const std::filesystem::path f_;
    const int64_t fileSize_;
    const util::RangeSet availBytes_;
};

}  // namespace store
