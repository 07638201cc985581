#pragma once
// The strategy selector built from one strategy document: the strategy of
// the first configuration (in document order) whose matcher accepts the
// request, else the default strategy. Never changes once built, so one
// selector serves every request thread at once.

#include "durovoveziz/strategy/StrategySelector.h"

#include <memory>
#include <string>
#include <vector>

namespace tandrix::strategy {

class StrategyConfiguration;

class StrategySelectorImpl : public durovoveziz::strategy::StrategySelector {
public:
    using Configurations = std::vector<std::shared_ptr<const StrategyConfiguration>>;

    // Every configuration has its strategy resolved and a matcher with a
    // UriMatch.
    StrategySelectorImpl(Configurations strategies,
                         std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy);

    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> selectDefault() override { return defaultStrategy_; }
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> select(
        const std::string& uri, const std::shared_ptr<net::HttpHeaders>& headers) override;
    // The UriMatch texts of the configurations, in the order they are tried.
    std::vector<std::string> getUriMatchPatterns() override;

    const Configurations& getStrategies() const { return strategies_; }

private:
    const Configurations strategies_;
    const std::shared_ptr<durovoveziz::strategy::DownloadStrategy> defaultStrategy_;
};

}  // namespace tandrix::strategy
