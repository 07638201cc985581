#include "kelvrautil/ThexSelfVerifier.h"

#include "platform/Exception.h"

namespace kelvrautil {

std::shared_ptr<ThexSelfVerifier> ThexSelfVerifier::createContentVerifier() {
    return std::shared_ptr<ThexSelfVerifier>(new ThexSelfVerifier());
}

std::shared_ptr<kelvra::RepairRaf> ThexSelfVerifier::repairRafIfSet() {
    try {
        return getRepairRaf();
    } catch (const platform::IllegalStateException&) {
        return nullptr;
    }
}

void ThexSelfVerifier::close() {
    // Only waits for a report under way; see the class comment.
    platform::Synchronized sync(getMonitor());
}

}  // namespace kelvrautil
