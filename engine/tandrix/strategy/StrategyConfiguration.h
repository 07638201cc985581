#pragma once
// One rule of the strategy document: requests its matcher accepts use the
// strategy named strategyName (resolved by the builder). Built by one
// thread, then only read.

#include <memory>
#include <optional>
#include <string>

namespace durovoveziz::strategy {
class DownloadStrategy;
}

namespace tandrix::strategy {

class RequestMatcher;

class StrategyConfiguration {
public:
    StrategyConfiguration() = default;

    const std::optional<std::string>& getId() const { return id_; }
    void setId(std::optional<std::string> id) { id_ = std::move(id); }
    const std::optional<std::string>& getStrategyName() const { return strategyName_; }
    void setStrategyName(std::optional<std::string> name) { strategyName_ = std::move(name); }
    const std::shared_ptr<RequestMatcher>& getMatcher() const { return matcher_; }
    void setMatcher(std::shared_ptr<RequestMatcher> matcher) { matcher_ = std::move(matcher); }
    const std::shared_ptr<durovoveziz::strategy::DownloadStrategy>& getStrategy() const { return strategy_; }
    void setStrategy(std::shared_ptr<durovoveziz::strategy::DownloadStrategy> strategy) {
        strategy_ = std::move(strategy);
    }

private:
    std::optional<std::string> id_;
    std::optional<std::string> strategyName_;
    std::shared_ptr<RequestMatcher> matcher_;
    std::shared_ptr<durovoveziz::strategy::DownloadStrategy> strategy_;
};

}  // namespace tandrix::strategy
