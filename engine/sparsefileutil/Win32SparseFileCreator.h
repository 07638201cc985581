#pragma once
// The engine's side of the native library "sparsefileutil": deploys it from
// the engine's resources into the data directory and loads it once, at the
// first call of any operation; a failed load is not retried.
//
// Each operation calls the library's function of the same name. When the
// library (or that function) could not be loaded, every call fails with
// platform::UnsatisfiedLinkError. The functions keep no state and may be
// called from any thread.

#include <cstdint>
#include <string>

namespace sparsefileutil {

class Win32SparseFileCreator {
public:
    static constexpr const char* LIBRARY_NAME = "sparsefileutil";

    Win32SparseFileCreator() = delete;

    // 0 when the file is marked, otherwise the system's error code (also
    // when the file cannot be opened for writing).
    static int32_t setSparseFlag(const std::string& path);
    // Whether the file is sparse (on Linux: has a hole).
    static bool querySparseFlag(const std::string& path);
    // Whether the file system can keep sparse files. On Windows the path
    // must name a volume's root directory ("C:\"); on Linux any path on it.
    static bool sparseFlagSupported(const std::string& path);
};

}  // namespace sparsefileutil
