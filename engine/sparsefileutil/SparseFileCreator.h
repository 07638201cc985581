#pragma once
// Creates the cache's content files so that their missing ranges take no disk
// space: a new empty file, marked sparse on Windows (elsewhere every file may
// have holes and needs no mark).

#include <filesystem>

namespace sparsefileutil {

class SparseFileCreator {
public:
    SparseFileCreator() = delete;

    // Creates the file, which must not exist yet, and on Windows marks it
    // sparse. False when the file exists or cannot be created, and when the
    // mark is refused (the empty file then stays). A missing native library
    // on Windows fails with platform::UnsatisfiedLinkError.
    static bool createSparseFile(const std::filesystem::path& file);
};

}  // namespace sparsefileutil
