/*
 * Decides at close whether the file below is deleted or kept. renameTo and setKeepPolicy only
 * record what keep() later weighs, and close() marks the link for deletion before closing it.
 * State is read and changed under the io lock, which must be re-entrant because the destructor
 * holds it while calling close().
 */
#include "io/TempRaf.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <string>
#include <utility>

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.TempRaf");
    return log;
}

}  // namespace

TempRaf::TempRaf(std::shared_ptr<Raf> raf, int32_t keepPolicy) : FilterRaf(std::move(raf)) {
    // Goes through the setter so that the range check applies here too; if it throws, the
    // destructor does not run and no policy is applied.
    setKeepPolicy(keepPolicy);
}

TempRaf::~TempRaf() {
    try {
        IoLockGuard g(*this);
        // A link that is already closed is left alone. The call is qualified because a subclass's
        // part is already destroyed here.
        if (!link()->isClosed()) TempRaf::close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Cleaning up an unclosed temporary file failed: " << platform::describe(e));
    } catch (...) {
        // A destructor cannot report.
    }
}

void TempRaf::setKeepPolicy(int32_t keepPolicy) {
    IoLockGuard g(*this);
    if (keepPolicy < ALWAYS_DELETE || keepPolicy > ALWAYS_KEEP)
        throw platform::IllegalArgumentException("unknown policy: " + std::to_string(keepPolicy));
    keepPolicy_ = keepPolicy;
}

int32_t TempRaf::getKeepPolicy() {
    IoLockGuard g(*this);
    return keepPolicy_;
}

bool TempRaf::isRenamed() {
    IoLockGuard g(*this);
    return renamed_;
}

void TempRaf::renameTo(const std::filesystem::path& dest) {
    IoLockGuard g(*this);
    renamed_ = true;
    FilterRaf::renameTo(dest);
}

bool TempRaf::keep() {
    switch (keepPolicy_) {
        case KEEP_IF_RENAMED_AND_READ_ONLY:
            return renamed_ && getMode() == "r";
        case KEEP_IF_RENAMED:
            return renamed_;
        case ALWAYS_KEEP:
            return true;
        // ALWAYS_DELETE arrives here.
        default:
            return false;
    }
}

void TempRaf::close() {
    IoLockGuard g(*this);
    // A closed file can no longer be marked; its fate was decided when it closed.
    if (!link()->isClosed() && !keep()) link()->deleteOnClose();
    link()->close();
}

}  // namespace io
