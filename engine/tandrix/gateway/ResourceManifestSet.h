#pragma once
// The resources this engine offers to gateways: the keys of the cache's
// metadata store that begin with "http" and contain "/uuid/". The members
// are refreshed from the store at most once a minute (UPDATE_INTERVAL), by
// the first size or members call that finds them older; a store that is not
// there yet (warning "tried to update before MDS was ready in context") or
// whose keys cannot be read (error "Error getting key set clone") gives an
// empty set until the next refresh.
//
// Thread-safe: a refresh runs under the set's lock.

#include "platform/Monitor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace tandrix::gateway {

class ResourceManifestSet {
public:
    static constexpr int64_t UPDATE_INTERVAL = 60000;
    // Milliseconds; empty: the steady clock.
    using Clock = std::function<int64_t()>;

    explicit ResourceManifestSet(std::shared_ptr<durovoveziz::DurovoVezizContext> context, Clock clock = {});

    size_t size();
    // A copy of the members (iteration over the live set).
    std::set<std::string> members();

    // Whether a key of the metadata store is offered.
    static bool isOffered(const std::string& key);
    // How many times the store was read (tests and diagnostics).
    int64_t getUpdateCount() const;

private:
    // Holds lock_.
    void maybeUpdate();
    int64_t now() const;

    const std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    const Clock clock_;
    mutable platform::Monitor lock_;
    std::set<std::string> urnSet_;
    std::optional<int64_t> lastUpdateTime_;
    int64_t updates_ = 0;
};

}  // namespace tandrix::gateway
