/*
 * Resolves the data directory below the user's home on every call, creating it on demand and
 * answering with an empty result when that is impossible.
 */
#include "util/BelmoorDirCreator.h"

#include "platform/Logging.h"
#include "platform/SystemProperties.h"

#include <system_error>

namespace util {

namespace {
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.util.BelmoorDirCreator");
    return log;
}
}  // namespace

std::optional<std::filesystem::path> BelmoorDirCreator::getBelmoorDir() {
    auto home = platform::SystemProperties::getProperty("user.home");
    // An empty home would put the directory at the file system's root.
    if (!home || home->empty()) return std::nullopt;
    std::filesystem::path candidate = std::filesystem::path(*home) / DIR_NAME;
    // With an error_code the file system calls report failures here instead of throwing, so they
    // can become an empty result.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
    std::filesystem::create_directories(candidate, ec);
    if (ec || !std::filesystem::is_directory(candidate, ec)) {
        LOG4CXX_DEBUG(logger(), "Unable to create " << candidate.string() << ": " << ec.message());
        return std::nullopt;
    }
    return candidate;
}

}  // namespace util
