/*
 * Answers size and members from a cached copy of the offered keys, refreshed by whichever calling
 * thread finds it too old; there is no background refresh. Both calls take the lock before
 * maybeUpdate, so the copy, its time and the update count change together.
 */
#include "tandrix/gateway/ResourceManifestSet.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "store/ObjectStore.h"

#include <chrono>
#include <utility>

namespace tandrix::gateway {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.tandrix.gateway.ResourceManifestSet");
    return log;
}

}  // namespace

ResourceManifestSet::ResourceManifestSet(std::shared_ptr<durovoveziz::DurovoVezizContext> context, Clock clock)
    : context_(std::move(context)), clock_(std::move(clock)) {}

int64_t ResourceManifestSet::now() const {
    if (clock_) return clock_();
    // Only differences between two readings are used, so a steady clock will do, and changes to
    // the system time don't disturb the interval.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ResourceManifestSet::isOffered(const std::string& key) {
    // rfind from position 0 is a prefix test; it lets "https" keys through too, and letter case
    // counts.
    return key.rfind("http", 0) == 0 && key.find("/uuid/") != std::string::npos;
}

void ResourceManifestSet::maybeUpdate() {
    const int64_t time = now();
    if (lastUpdateTime_) {
        // After a refresh at 1000, a call at 60999 keeps the members and one at 61000 reads the
        // store again.
        const int64_t since = time - *lastUpdateTime_;
        // A clock that went back keeps the members too.
        if (since < UPDATE_INTERVAL) return;
    }
    // Set before the store is read, so a missing store or a failed read also waits a full interval
    // before the next try.
    lastUpdateTime_ = time;
    ++updates_;
    urnSet_.clear();
    auto store = context_ ? context_->getMetadataStore() : nullptr;
    if (!store) {
        LOG4CXX_WARN(logger(), "tried to update before MDS was ready in context");
        return;
    }
    try {
        for (const auto& key : store->keySetClone())
            if (isOffered(key)) urnSet_.insert(key);
    } catch (const platform::IOException& e) {
        // Drops whatever was inserted before the failure, so callers see no partial set.
        urnSet_.clear();
        LOG4CXX_ERROR(logger(), "Error getting key set clone: " << platform::describe(e));
    }
}

size_t ResourceManifestSet::size() {
    platform::Synchronized sync(lock_);
    maybeUpdate();
    return urnSet_.size();
}

std::set<std::string> ResourceManifestSet::members() {
    platform::Synchronized sync(lock_);
    maybeUpdate();
    return urnSet_;
}

int64_t ResourceManifestSet::getUpdateCount() const {
    platform::Synchronized sync(lock_);
    return updates_;
}

}  // namespace tandrix::gateway
