#pragma once
// Finds, and creates when missing, the per-user data directory in which the
// engine keeps its cache, temporary files, journals, logs and native libraries.

#include <filesystem>
#include <optional>

namespace util {

class BelmoorDirCreator {
public:
    // The data directory's name inside the user's home directory.
    static constexpr const char* DIR_NAME = ".korvane";

    BelmoorDirCreator() = delete;

    // The directory ".korvane" in the home directory of the system property
    // "user.home", created with its parents when missing. None when the home
    // directory is unknown or the directory cannot be created; never fails.
    static std::optional<std::filesystem::path> getBelmoorDir();
};

}  // namespace util
