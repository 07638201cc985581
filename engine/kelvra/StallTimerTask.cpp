/*
 * Runs a single stall check on the archer, which itself creates and schedules the task for the
 * next one.
 */
#include "kelvra/StallTimerTask.h"

#include "platform/Exception.h"
#include "platform/Logging.h"

#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.StallTimerTask");
    return log;
}

}  // namespace

SnarfArcher::StallTimerTask::StallTimerTask(std::weak_ptr<SnarfArcher> archer) : archer_(std::move(archer)) {}

void SnarfArcher::StallTimerTask::run() {
    // The strong pointer keeps the archer alive during the check; once the archer is gone, the
    // task ends and no other follows.
    auto archer = archer_.lock();
    if (!archer) return;
    try {
        archer->checkStall();
    } catch (const platform::IllegalStateException& e) {
        // The dispatch was closed under a body still being read.
        LOG4CXX_DEBUG(logger(), "Stall check ended: " << platform::describe(e));
    }
}

}  // namespace kelvra
