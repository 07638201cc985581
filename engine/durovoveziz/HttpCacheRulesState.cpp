#include "durovoveziz/HttpCacheRulesState.h"

#include "durovoveziz/CacheHeadersParser.h"
#include "durovoveziz/Metadata.h"
#include "platform/Exception.h"

#include <chrono>

namespace durovoveziz {

// Guards the order of the rule steps and supplies the time that ages are measured by.
HttpCacheRulesState::HttpCacheRulesState(Clock clock) : clock_(std::move(clock)) {}

void HttpCacheRulesState::assertRequest(const char* message) const {
    if (!request) throw platform::IllegalStateException(message ? message : "Request not applied.");
}

// An empty clock function tests false, which selects the system clock; a given clock must also
// return milliseconds since 1970.
int64_t HttpCacheRulesState::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace durovoveziz
