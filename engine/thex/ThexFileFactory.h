#pragma once
// Makes tree files: the storage file (a temporary file, deleted when it is
// closed, opened on first use), the tree file and its ThexRaf.

#include "thex/ThexFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace thex {

class ThexFileFactory {
public:
    static ThexFileFactory& getInstance();

    // Mode 0 (a received document) needs no algorithm. Otherwise
    // platform::IllegalArgumentException "ThexFile needs a digest algorithm
    // for write mode" without one, NoSuchAlgorithmException name + " not
    // found" for an unknown one, and platform::IllegalArgumentException
    // "Segment size can not be smaller than the digest length".
    std::shared_ptr<ThexFile> getThexFile(const std::filesystem::path& file, const std::optional<std::string>& algorithm,
                                          int64_t segmentSize, int32_t mode);
    // A calculated tree: mode read/write, 1024-byte leaves, Tiger.
    std::shared_ptr<ThexFile> getReadWriteThexFile(const std::filesystem::path& file);
};

}  // namespace thex
