#include "kelvrautil/ThexSelfVerifier.h"

namespace kelvrautil {

std::shared_ptr<ThexSelfVerifier> ThexSelfVerifier::createContentVerifier() {
    return std::shared_ptr<ThexSelfVerifier>(new ThexSelfVerifier());
}

void ThexSelfVerifier::close() {
    // Only waits for a report under way; see the class comment.
    platform::Synchronized sync(getMonitor());
}

}  // namespace kelvrautil
