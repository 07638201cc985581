#pragma once
// Picks the download strategy of a request. The cache connection asks once
// per connection attempt and relies on getting a strategy (the policy falls
// back on its default); the engine start-up reads the URI patterns for the
// proxy auto-configuration and the request filter's white list.

#include <memory>
#include <string>
#include <vector>

namespace net {
class HttpHeaders;
}

namespace durovoveziz::strategy {

class DownloadStrategy;

class StrategySelector {
public:
    virtual ~StrategySelector() = default;

    virtual std::shared_ptr<DownloadStrategy> selectDefault() = 0;
    // The request headers may be null.
    virtual std::shared_ptr<DownloadStrategy> select(const std::string& uri,
                                                     const std::shared_ptr<net::HttpHeaders>& headers) = 0;
    // Regular expressions, applied as searches.
    virtual std::vector<std::string> getUriMatchPatterns() = 0;

protected:
    StrategySelector() = default;
    StrategySelector(const StrategySelector&) = default;
    StrategySelector& operator=(const StrategySelector&) = default;
};

}  // namespace durovoveziz::strategy
