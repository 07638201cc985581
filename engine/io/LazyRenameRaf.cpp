/*
 * Puts off the final move of a file that is still being written, with destFile_ carrying the
 * destination from renameTo to setReadOnly. Several renames before completion each move the data
 * to a fresh temporary file, and the last destination wins.
 */
#include "io/LazyRenameRaf.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "util/FileUtil.h"

#include <utility>

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.LazyRenameRaf");
    return log;
}

}  // namespace

LazyRenameRaf::LazyRenameRaf(std::shared_ptr<Raf> raf) : FilterRaf(std::move(raf)) {
    if (link()->getMode() == "r")
        throw platform::IllegalStateException("LazyRenameRAFs are only useful in read/write mode.");
}

void LazyRenameRaf::renameTo(const std::filesystem::path& dest) {
    IoLockGuard g(*this);
    destFile_ = dest;
    if (getMode() == "r") {
        link()->renameTo(dest);
        return;
    }
    // The temporary file already exists, empty, when the link moves the data onto its path, which
    // is why a failed move has a placeholder to clear up.
    const std::filesystem::path temp = util::FileUtil::createTempFile(dest);
    LOG4CXX_DEBUG(logger(), "Deferring the move to " << dest.string() << ", data now at " << temp.string());
    try {
        link()->renameTo(temp);
    } catch (...) {
        // The empty placeholder is ours; do not leave it behind.
        if (link()->getFile() != temp) util::FileUtil::deleteFile(temp);
        throw;
    }
}

void LazyRenameRaf::setReadOnly() {
    IoLockGuard g(*this);
    setIoOccured();
    link()->setReadOnly();
    // destFile_ stays set after this move, so a second call moves to it again.
    if (destFile_) link()->renameTo(*destFile_);
}

std::optional<std::filesystem::path> LazyRenameRaf::getDestFile() {
    IoLockGuard g(*this);
    return destFile_;
}

}  // namespace io
