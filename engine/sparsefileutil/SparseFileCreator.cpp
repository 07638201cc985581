/*
 * Claims a new file name with an exclusive create, closes the descriptor at once, and on Windows
 * has the native library mark the still empty file sparse by its path. Failures that come back as
 * false leave their reason in the log.
 */
#include "sparsefileutil/SparseFileCreator.h"

#include "platform/Logging.h"
#include "sparsefileutil/Win32SparseFileCreator.h"
#include "util/OperatingSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace sparsefileutil {

namespace {
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.sparsefileutil.SparseFileCreator");
    return log;
}
}  // namespace

bool SparseFileCreator::createSparseFile(const std::filesystem::path& file) {
    int fd;
    // Only an open interrupted by a signal is tried again; an existing name gives EEXIST, which
    // ends the loop and returns false.
    do {
        // O_EXCL: an existing file (or a link in its place) is never touched.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LOG4CXX_DEBUG(logger(), "Could not create " << file.string() << ": " << std::generic_category().message(errno));
        return false;
    }
    ::close(fd);
    if (util::OperatingSystem::isWindows()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(file, ec);
        // If no absolute path can be worked out, the path is passed on as given.
        int32_t status = Win32SparseFileCreator::setSparseFlag((ec ? file : absolute).string());
        if (status != 0) {
            LOG4CXX_ERROR(logger(), "Error encountered while setting SPARSE attribute: " << status);
            return false;
        }
    }
    return true;
}

}  // namespace sparsefileutil
